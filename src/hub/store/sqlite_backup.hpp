// A consistent copy of a SQLite store while a hub serves from it, through
// SQLite's online backup: the copy is the database as of one moment, taken
// under a read transaction that writers in write-ahead-log mode do not wait
// for.
#pragma once

#include <string>

#include "support/error.hpp"

namespace tarnwick::hub {

// Copies the store at `from` into a new file `to` (which must not exist),
// readable by its owner alone, and checks the copy's integrity.
Result<> backupSQLiteStore(const std::string& from, const std::string& to);

}  // namespace tarnwick::hub
