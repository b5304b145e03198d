// The process-wide logger: one line per event on standard error, each
// starting with the local time as "YYYY/MM/DD HH:MM:SS ". No levels.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::logger {

// Writes one line (a newline is added when missing) in a single write.
void print(std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// The "YYYY/MM/DD HH:MM:SS " prefix for the given time, in local time.
std::string timestamp(std::time_t when);

// Tests divert whole lines (prefix included) here; an empty function
// restores standard error.
void setSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace tarnwick::logger
