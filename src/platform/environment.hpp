// The process's command-line arguments and environment variables as UTF-8
// text. On Windows both are UTF-16 underneath, and the C runtime's narrow
// copies use the ANSI code page, which loses text outside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Every argument, the program name first. POSIX: argv as given; Windows:
// the process's UTF-16 command line split by the usual rules (argc and argv
// are not consulted).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The variable's value, none when it is unset.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace tarnwick::platform
