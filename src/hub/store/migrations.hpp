// The steps each store's schema has taken, oldest first: a database at
// version N has had the first N applied. Open moves a database forward
// from any earlier version; the tests build each earlier version from
// these steps to show it.
#pragma once

#include <span>

namespace tarnwick::hub {

std::span<const char* const> sqliteMigrations();
std::span<const char* const> postgresMigrations();

}  // namespace tarnwick::hub
