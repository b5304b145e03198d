// Running other programs: finding them on the search path, running one to
// completion with its output captured, and the platform's default shell.
// Everything here may block: call it off the io thread (runBlocking).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnwick {

// The one executable search: every program started by a bare name (shells,
// tmux, commands run to completion, programs in a pseudo terminal) is found
// here. The result is the full path of an executable file called name in the
// first directory of the PATH environment variable that has one, or none.
// POSIX searches only absolute entries, and the system's default path when
// PATH is unset; Windows adds ".exe" to a name without an extension. A name
// with a directory part is checked as it is.
std::optional<std::string> findExecutable(std::string_view name);

struct CommandRun {
  // Standard output and standard error together, in the order written (empty
  // when output was discarded).
  std::string output;
  // Success when the program ran and exited with status 0; otherwise what
  // went wrong: it could not start, "exit status N", "signal: ...", or
  // "timed out after ..." (the program and its process group are then killed).
  Result<> status;
};

// Runs argv[0] (searched on PATH when it has no directory part) with the
// remaining arguments, standard input empty, for at most timeLimit.
CommandRun runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                      bool captureOutput = true);

// The platform's default interactive shell as one program path: on POSIX the
// user's login shell when it is an executable file, else bash then sh from
// PATH, else /bin/sh; on Windows pwsh.exe, powershell.exe, cmd.exe from PATH,
// else "cmd.exe".
std::string defaultShellProgram();

// True on Windows, where tmux is reached through WSL or a native tmux.exe.
bool platformIsWindows();

}  // namespace tarnwick
