// This test program doubles as the child programs the Windows process tests
// start: given "--tarnwick-test-child" it does one of the jobs below and
// never reaches the tests.
//
//   <self> --tarnwick-test-child sleep
//       sleeps for a minute, then exits 0.
//   <self> --tarnwick-test-child spawn detached|inherit <pid file> stay|exit
//       starts "<self> --tarnwick-test-child sleep" as its own child, either
//       detached (no console, a process group of its own, no handles
//       inherited) or inheriting this program's standard handles; writes the
//       child's process id to <pid file>; then sleeps for a minute (stay) or
//       exits 0 at once (exit).
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

// The full path of this test program, in UTF-8.
std::string selfProgram();

// The grandchild named by pidFile, opened to wait on and to end: waits up to
// limit for the file. Null when it never appeared or the process is gone.
HANDLE openGrandchild(const std::filesystem::path& pidFile, std::chrono::milliseconds limit);

// True when process has ended within limit.
bool endsWithin(HANDLE process, std::chrono::milliseconds limit);

// Ends process (if it still runs) and closes the handle.
void endAndClose(HANDLE process);

}  // namespace tarnwick::testing
