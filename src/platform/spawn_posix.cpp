#include "platform/spawn_posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/limits_posix.hpp"
#include "platform/process.hpp"
#include "support/format.hpp"

extern char** environ;

namespace tarnwick::posix {
namespace {

// What the child reports through the error pipe when it cannot exec.
enum class Stage : int { kTerminal = 1, kDescriptors, kChdir, kExec };
struct ChildFailure {
  Stage stage;
  int err;
};

[[noreturn]] void childFail(int pipeFd, Stage stage, int err) {
  ChildFailure f{stage, err};
  ssize_t unused = ::write(pipeFd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

}  // namespace

Result<int> spawnChild(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return fail(Error("invalid argument", std::error_code(EINVAL, std::generic_category())));
  }

  // A bare name is looked up with the one search every program start uses;
  // a path is executed as it is, and the system says why it cannot be.
  const std::string& program = options.argv[0];
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = findExecutable(program);
    if (!found) {
      return fail(Error(quote(program) + ": executable file not found in PATH",
                        std::error_code(ENOENT, std::generic_category())));
    }
    path = std::move(*found);
  }

  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A file that is not an executable format is run by /bin/sh, as execvp does.
  std::vector<char*> shArgv;
  static char shPath[] = "/bin/sh";
  shArgv.push_back(shPath);
  shArgv.push_back(path.data());
  for (std::size_t i = 1; i < options.argv.size(); ++i) shArgv.push_back(argv[i]);
  shArgv.push_back(nullptr);

  std::vector<char*> envp;
  bool hasTerm = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "TERM=", 5) == 0) hasTerm = true;
    envp.push_back(*e);
  }
  static char defaultTerm[] = "TERM=xterm-256color";
  if (options.defaultTerm && !hasTerm) envp.push_back(defaultTerm);
  envp.push_back(nullptr);

  struct rlimit lim{};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576) {
    maxFd = static_cast<int>(lim.rlim_cur);
  }

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  // Descriptors 0 to 2 are about to be replaced in the child: anything it
  // still needs must live above them (an agent started with a standard
  // descriptor closed hands those numbers out). Duplicates keep close-on-exec.
  std::vector<std::pair<int, int>> lifted;  // original, duplicate (closed by the parent)
  auto lift = [&](int fd) {
    if (fd < 0 || fd > 2) return fd;
    for (auto [from, to] : lifted)
      if (from == fd) return to;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fd;
    lifted.emplace_back(fd, moved);
    return moved;
  };
  int readEnd = lift(errPipe[0]);
  int writeEnd = lift(errPipe[1]);
  int in = lift(options.stdinFd);
  int out = lift(options.stdoutFd);
  int errFd = lift(options.stderrFd);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const bool terminal = options.controllingTerminal;
  // The agent may have raised its own open-file limit; the program gets the
  // one the agent started with.
  const std::optional<rlimit> fileLimit = platform::posix::startingOpenFileLimit();

  pid_t pid = ::fork();
  if (pid == 0) {
    if (terminal) {
      if (::setsid() < 0) childFail(writeEnd, Stage::kTerminal, errno);
      if (::ioctl(in, TIOCSCTTY, 0) < 0) childFail(writeEnd, Stage::kTerminal, errno);
    } else {
      ::setpgid(0, 0);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errFd, 2) < 0) {
      childFail(writeEnd, Stage::kDescriptors, errno);
    }
    // Nothing but 0, 1, 2 survives exec; the error pipe stays open until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (fileLimit) ::setrlimit(RLIMIT_NOFILE, &*fileLimit);  // best effort, as the raise was
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd != nullptr && ::chdir(cwd) != 0) childFail(writeEnd, Stage::kChdir, errno);

    ::execve(path.c_str(), argv.data(), envp.data());
    int err = errno;
    if (err == ENOEXEC) {
      // Not an executable format: a script without "#!", run by the shell.
      ::execve(shPath, shArgv.data(), envp.data());
      err = errno;
    }
    childFail(writeEnd, Stage::kExec, err);
  }

  int forkErr = errno;
  // The parent keeps only the read end of the error pipe.
  for (auto [from, to] : lifted)
    if (to != readEnd) ::close(to);
  ::close(errPipe[1]);
  if (readEnd != errPipe[0]) ::close(errPipe[0]);
  if (pid < 0) {
    ::close(readEnd);
    return fail(Error::fromErrno(forkErr, "fork"));
  }

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(readEnd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(readEnd);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // exec succeeded

  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  switch (failure.stage) {
    case Stage::kChdir:
      return fail(Error::fromErrno(failure.err, "chdir " + options.cwd));
    case Stage::kExec:
      return fail(Error::fromErrno(failure.err, "start " + quote(program)));
    case Stage::kTerminal:
      return fail(Error::fromErrno(failure.err, "set controlling terminal"));
    case Stage::kDescriptors:
      return fail(Error::fromErrno(failure.err, "set up descriptors"));
  }
  return fail(Error::fromErrno(failure.err, "start " + quote(program)));
}

int openProcessDescriptor(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool signalProcessDescriptor(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace tarnwick::posix
