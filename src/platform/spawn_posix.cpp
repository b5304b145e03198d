#include "platform/spawn_posix.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "platform/limits_posix.hpp"
#include "platform/process.hpp"
#include "support/format.hpp"

extern char** environ;

namespace tarnwick::posix {
namespace {

// What the child reports when it cannot exec.
enum class Stage : int { kNone = 0, kTerminal, kDescriptors, kChdir, kExec };

// Everything the child needs, prepared before it starts: the child shares the
// parent's memory and runs on its own small stack, so it may only make
// system calls. It reports a failure by writing stage and err here; the
// parent is suspended until the child has exec'd or exited.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* shArgv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int in = -1, out = -1, err = -1;
  bool terminal = false;
  int maxFd = 65536;
  const rlimit* fileLimit = nullptr;
  Stage stage = Stage::kNone;
  int error = 0;
};

// The child's own code goes to a hot section, which the executable's layout
// keeps with the code every start and connection runs (cmake/code_layout.ld):
// the child runs in the agent's memory, so the pages it touches count as the
// agent's, yet profiles of the agent never see it run.
#define TARNWICK_CHILD_CODE [[gnu::section(".text.hot.tarnwick_child")]]

TARNWICK_CHILD_CODE int childFail(ChildPlan& plan, Stage stage, int err) {
  plan.stage = stage;
  plan.error = err;
  ::_exit(127);
}

TARNWICK_CHILD_CODE int runChild(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // Handlers first, while every signal is still blocked (the parent blocked
  // them before the start): a handler of the agent must never run here, on
  // the agent's memory.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.terminal) {
    if (::setsid() < 0) return childFail(plan, Stage::kTerminal, errno);
    if (::ioctl(plan.in, TIOCSCTTY, 0) < 0) return childFail(plan, Stage::kTerminal, errno);
  } else {
    ::setpgid(0, 0);
  }
  if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) {
    return childFail(plan, Stage::kDescriptors, errno);
  }
  // Nothing but 0, 1, 2 survives exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (plan.fileLimit) ::setrlimit(RLIMIT_NOFILE, plan.fileLimit);  // best effort, as the raise was
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) return childFail(plan, Stage::kChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.path, plan.argv, plan.envp);
  int err = errno;
  if (err == ENOEXEC) {
    // Not an executable format: a script without "#!", run by the shell.
    ::execve(plan.shArgv[0], plan.shArgv, plan.envp);
    err = errno;
  }
  return childFail(plan, Stage::kExec, err);
}

// The child's stack: what runChild and the system calls it makes need, with
// a wide margin.
constexpr std::size_t kChildStackSize = 64 * 1024;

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

  ChildPlan plan;
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576) {
    plan.maxFd = static_cast<int>(lim.rlim_cur);
  }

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
  plan.in = lift(options.stdinFd);
  plan.out = lift(options.stdoutFd);
  plan.err = lift(options.stderrFd);
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.shArgv = shArgv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  plan.terminal = options.controllingTerminal;
  // The agent may have raised its own open-file limit; the program gets the
  // one the agent started with.
  const std::optional<rlimit> fileLimit = platform::posix::startingOpenFileLimit();
  if (fileLimit) plan.fileLimit = &*fileLimit;

  // The child shares this memory until it execs (no copy of the agent's
  // pages, which is what makes fork slow for a large or threaded process),
  // and this thread waits meanwhile. Every signal stays blocked here until
  // then, so no handler runs in the child before it has reset them.
  std::unique_ptr<char[]> stack(new char[kChildStackSize]);
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(runChild, stack.get() + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  for (auto [from, to] : lifted) ::close(to);
  if (pid < 0) return fail(Error::fromErrno(cloneErr, "fork"));
  if (plan.stage == Stage::kNone) return pid;  // exec succeeded

  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  switch (plan.stage) {
    case Stage::kChdir:
      return fail(Error::fromErrno(plan.error, "chdir " + options.cwd));
    case Stage::kTerminal:
      return fail(Error::fromErrno(plan.error, "set controlling terminal"));
    case Stage::kDescriptors:
      return fail(Error::fromErrno(plan.error, "set up descriptors"));
    case Stage::kExec:
    case Stage::kNone:
      break;
  }
  return fail(Error::fromErrno(plan.error, "start " + quote(program)));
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
