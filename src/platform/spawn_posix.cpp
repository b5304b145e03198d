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

#include <string_view>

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

// Candidate paths for argv[0], in execvp's order: the name itself when it has
// a '/', otherwise each PATH directory (an empty entry is the current one).
std::vector<std::string> candidatePaths(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string full(dir.empty() ? std::string_view(".") : dir);
    full += '/';
    full += name;
    out.push_back(std::move(full));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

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

  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> candidates = candidatePaths(options.argv[0]);
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // For a file that is not an executable format, execvp runs it with /bin/sh.
  std::vector<char*> shArgv;
  static char shPath[] = "/bin/sh";
  shArgv.push_back(shPath);
  shArgv.push_back(nullptr);  // the candidate, set in the child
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
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd != nullptr && ::chdir(cwd) != 0) childFail(writeEnd, Stage::kChdir, errno);

    int err = ENOENT;
    bool sawAccess = false;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), argv.data(), envp.data());
      err = errno;
      if (err == ENOEXEC) {
        shArgv[1] = const_cast<char*>(c.c_str());
        ::execve(shPath, shArgv.data(), envp.data());
        err = errno;
      }
      if (err == EACCES) {
        sawAccess = true;
      } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
        break;
      }
    }
    if (sawAccess && (err == ENOENT || err == ENOTDIR)) err = EACCES;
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
  const std::string& program = options.argv[0];
  switch (failure.stage) {
    case Stage::kChdir:
      return fail(Error::fromErrno(failure.err, "chdir " + options.cwd));
    case Stage::kExec:
      if (program.find('/') == std::string::npos && failure.err == ENOENT) {
        return fail(Error(quote(program) + ": executable file not found in PATH",
                          std::error_code(ENOENT, std::generic_category())));
      }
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
  return -1;
#endif
}

}  // namespace tarnwick::posix
