// The console the program was started from.
#pragma once

#include <cstdio>

namespace tarnwick::platform {

// Whether stream (stdin, stdout or stderr) is an interactive terminal or
// console rather than a file or pipe.
bool isTerminal(std::FILE* stream);

}  // namespace tarnwick::platform
