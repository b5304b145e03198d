#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn_posix.hpp"
#include "support/format.hpp"

namespace tarnwick {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "unknown status " + std::to_string(status);
}

// Reads whatever is available without waiting; false at end of file.
bool drain(int fd, std::string& out, bool keep) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (keep) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return std::nullopt;
  }
  // Without PATH, the system's default search path, as the shell and execvp use.
  std::string fallback;
  const char* env = std::getenv("PATH");
  if (env == nullptr) {
    fallback.resize(::confstr(_CS_PATH, nullptr, 0));
    if (fallback.empty()) return std::nullopt;
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    fallback.pop_back();  // the terminating NUL
    env = fallback.c_str();
  }
  std::string_view path = env;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Only absolute directories: an empty or relative entry would make the
    // answer depend on the agent's working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string full(dir);
      if (full.back() != '/') full += '/';
      full += n;
      if (isExecutableFile(full)) return full;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

CommandRun runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                      bool captureOutput) {
  CommandRun run;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    run.status = fail(Error::fromErrno(errno, "open /dev/null"));
    return run;
  }
  int pipeFds[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.status = fail(Error::fromErrno(errno, "pipe"));
    ::close(devnull);
    return run;
  }
  posix::SpawnOptions options;
  options.argv = argv;
  options.stdinFd = devnull;
  options.stdoutFd = options.stderrFd = captureOutput ? pipeFds[1] : devnull;
  auto spawned = posix::spawnChild(options);
  ::close(devnull);
  if (captureOutput) ::close(pipeFds[1]);
  if (!spawned) {
    if (captureOutput) ::close(pipeFds[0]);
    run.status = fail(spawned.error());
    return run;
  }
  const pid_t pid = *spawned;
  const int out = pipeFds[0];
  if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
  const int pidfd = static_cast<int>(posix::openProcessDescriptor(pid));

  // Read until the program ends; its output is complete then even when a
  // descendant it left behind still holds the pipe open.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  bool outputOpen = out >= 0;
  bool exited = false;
  bool timedOut = false;
  int status = 0;
  int waitErr = 0;
  while (!exited) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (r < 0) waitErr = errno;
      exited = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {out, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    // Without a process descriptor, look at the child again every few ms.
    int wait = static_cast<int>(pidfd >= 0 ? left.count() : std::min<long>(left.count(), 10));
    int n = ::poll(fds, count, wait);
    if (n < 0 && errno != EINTR) break;
    if (outputOpen && n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      outputOpen = drain(out, run.output, true);
    }
  }
  if (timedOut || !exited) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (outputOpen) drain(out, run.output, true);
  if (out >= 0) ::close(out);
  if (pidfd >= 0) ::close(pidfd);

  if (timedOut) {
    run.status = fail("timed out after " + formatDuration(timeLimit));
  } else if (waitErr != 0) {
    run.status = fail(Error::fromErrno(waitErr, "wait"));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.status = fail(describeStatus(status));
  }
  return run;
}

std::string defaultShellProgram() {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] == '/' && isExecutableFile(found->pw_shell)) {
    return found->pw_shell;
  }
  for (const char* name : {"bash", "sh"}) {
    if (auto path = findExecutable(name)) return *path;
  }
  return "/bin/sh";
}

bool platformIsWindows() { return false; }

}  // namespace tarnwick
