// Starting a child process on POSIX, shared by the pseudo terminal and
// run-to-completion commands. Internal to src/platform.
#pragma once

#include <string>
#include <vector>

#include "support/error.hpp"

namespace tarnwick::posix {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] found with findExecutable when it has no '/'
  std::string cwd;                // entered before exec when not empty
  int stdinFd = -1;               // become the child's descriptors 0, 1 and 2
  int stdoutFd = -1;
  int stderrFd = -1;
  // When set, the child starts a new session and makes stdinFd (a terminal)
  // its controlling terminal; otherwise it starts a new process group.
  bool controllingTerminal = false;
  // Add TERM=xterm-256color when the agent's environment has no TERM.
  bool defaultTerm = false;
};

// Starts a child that shares the caller's memory until it execs (as vfork
// does: nothing of the caller is copied) and execs. Every other descriptor is closed in the child, signal
// dispositions and the signal mask are reset. Returns the child's process id
// once exec has succeeded; when the working directory cannot be entered or
// the program cannot be executed the child is reaped and the error returned.
Result<int> spawnChild(const SpawnOptions& options);

// A close-on-exec descriptor that names one process and becomes readable when
// it ends, or -1 (errno ENOSYS where the system has none).
int openProcessDescriptor(int pid);

// Sends signal to the process a descriptor names; false when it could not.
bool signalProcessDescriptor(int pidfd, int signal);

}  // namespace tarnwick::posix
