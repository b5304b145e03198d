#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.Env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  // A child that exits before reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.WorkDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.WorkDir.c_str());

  // Start in a process group of its own, so a test can signal it alone.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  setNonBlocking(stdinFd_);
  setNonBlocking(stdoutFd_);
  setNonBlocking(stderrFd_);
  if (!options.Stdin.empty()) writeStdin(options.Stdin);
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

bool ChildProcess::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
  }
  return exited_;
}

void ChildProcess::pump(Clock::time_point deadline, Stream* until, std::string_view text) {
  for (;;) {
    if (until != nullptr) {
      const std::string& seen = *until == Stream::Stdout ? out_ : err_;
      if (seen.find(text) != std::string::npos) return;
    }
    if (stdinFd_ >= 0 && pendingStdin_.empty() && closeStdinWhenWritten_) closeFd(stdinFd_);
    if (stdoutFd_ < 0 && stderrFd_ < 0) return;
    // Once the process has ended, take what is buffered and stop, even if
    // a descendant still holds the pipes open.
    bool ended = reap(false);

    pollfd fds[3];
    int n = 0;
    if (stdoutFd_ >= 0) fds[n++] = {stdoutFd_, POLLIN, 0};
    if (stderrFd_ >= 0) fds[n++] = {stderrFd_, POLLIN, 0};
    if (stdinFd_ >= 0 && !pendingStdin_.empty()) fds[n++] = {stdinFd_, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && !ended) return;
    // While running, wake up now and then to notice the exit.
    int wait = ended ? 0 : static_cast<int>(std::min<long long>(left, 50));
    int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) return;
    bool gotData = false;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdinFd_) {
        ssize_t w = ::write(stdinFd_, pendingStdin_.data(), pendingStdin_.size());
        if (w > 0) {
          pendingStdin_.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          pendingStdin_.clear();
          closeFd(stdinFd_);
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == stdoutFd_ ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        gotData = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == stdoutFd_) {
          closeFd(stdoutFd_);
        } else {
          closeFd(stderrFd_);
        }
      }
    }
    if (ended && !gotData) return;
  }
}

bool ChildProcess::waitForOutput(Stream stream, std::string_view text, std::chrono::milliseconds timeout) {
  pump(Clock::now() + timeout, &stream, text);
  return (stream == Stream::Stdout ? out_ : err_).find(text) != std::string::npos;
}

void ChildProcess::writeStdin(std::string_view bytes) {
  if (stdinFd_ < 0) return;
  pendingStdin_.append(bytes);
  // Write what the pipe takes now; the rest goes out while output is read.
  while (!pendingStdin_.empty()) {
    ssize_t w = ::write(stdinFd_, pendingStdin_.data(), pendingStdin_.size());
    if (w > 0) {
      pendingStdin_.erase(0, static_cast<std::size_t>(w));
    } else {
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        pendingStdin_.clear();
        closeFd(stdinFd_);
      }
      break;
    }
  }
}

void ChildProcess::closeStdin() {
  closeStdinWhenWritten_ = true;
  if (pendingStdin_.empty()) closeFd(stdinFd_);
}

void ChildProcess::signal(int signo) {
  if (!exited_ && pid_ > 0) ::kill(pid_, signo);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = Clock::now() + timeout;
  pump(deadline, nullptr, {});
  while (!reap(false) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!exited_) {
    result.TimedOut = true;
    ::kill(pid_, SIGKILL);
    reap(true);
    pump(Clock::now(), nullptr, {});
  }
  result.Stdout = out_;
  result.Stderr = err_;
  if (WIFEXITED(status_)) {
    result.ExitCode = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    result.Signal = WTERMSIG(status_);
  }
  return result;
}

ProcessResult ChildProcess::terminate(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  return wait(grace);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ChildProcess child(argv, options);
  child.closeStdin();
  return child.wait(options.Timeout);
}

std::string tarnwickBinary() { return TARNWICK_BINARY; }

ProcessResult runTarnwick(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{tarnwickBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

}  // namespace tarnwick::testing
