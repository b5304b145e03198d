// The machine's identity as the operating system reports it.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick::platform {

// The system host name as the operating system reports it (UTF-8).
Result<std::string> systemHostName();

// The operating system's name: "windows" on Windows, "linux", "darwin",
// "freebsd"... elsewhere.
std::string_view osName();

}  // namespace tarnwick::platform
