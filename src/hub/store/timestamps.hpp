// Wall-clock time as the store keeps it (whole seconds since 1970) and as
// the machine list shows it.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::hub {

std::int64_t unixNow();

// "2026-12-15T21:36:37Z"
std::string rfc3339(std::int64_t unixSeconds);

}  // namespace tarnwick::hub
