#include "platform/pty.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/spawn_posix.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sends SIGHUP, then SIGCONT (so that a stopped job notices), to every process
// still in the terminal's session sid: what a terminal's hangup would reach
// had its session leader still been there to pass it on to its jobs.
// Programs that left the session (setsid) or ignore hangups (nohup) live on.
void hangUpSession(pid_t sid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || value <= 0) continue;
    const auto pid = static_cast<pid_t>(value);
    if (::getsid(pid) != sid) continue;
    // Through a process descriptor, so that a process number reused after
    // the check above is never signalled: the descriptor names one process.
    const int fd = posix::openProcessDescriptor(pid);
    if (fd < 0) {
      if (errno == ENOSYS) {
        ::kill(pid, SIGHUP);
        ::kill(pid, SIGCONT);
      }
      continue;
    }
    if (::getsid(pid) == sid) {
      posix::signalProcessDescriptor(fd, SIGHUP);
      posix::signalProcessDescriptor(fd, SIGCONT);
    }
    ::close(fd);
  }
  ::closedir(proc);
}

// What the terminal and the watch on its program share: the watch outlives
// the terminal when the terminal goes first.
struct TerminalState {
  TerminalState(asio::any_io_executor executor, int master) : master(executor, master), pidfd(executor) {}
  asio::posix::stream_descriptor master;
  asio::posix::stream_descriptor pidfd;
  pid_t pid = 0;
  bool closed = false;
  bool exited = false;  // the program has ended (it may not be reaped yet)
  bool reaped = false;
};

// Whether the program has ended, without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Marks the program's end and wakes a read waiting for output, which then
// takes what the program left in the terminal and ends.
void markProgramEnded(TerminalState& s) {
  if (s.closed) return;
  s.exited = true;
  boost::system::error_code ignored;
  s.master.cancel(ignored);
}

// Without process descriptors, looks again after a growing pause.
asio::awaitable<void> pollProgram(std::shared_ptr<TerminalState> s) {
  std::chrono::milliseconds poll{5};
  while (!s->closed && !s->reaped && !hasEnded(s->pid)) {
    asio::steady_timer timer(s->master.get_executor(), poll);
    co_await timer.async_wait(kTuple);
    poll = std::min(poll * 2, std::chrono::milliseconds(200));
  }
  markProgramEnded(*s);
}

// Watches for the program's end. Through its process descriptor this is one
// pending wait and no coroutine: every idle session has one.
void watchProgram(const std::shared_ptr<TerminalState>& s) {
  if (s->pidfd.is_open()) {
    // Also woken when reaping closes the descriptor; the terminal is closed
    // by then, and that changes nothing.
    s->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                        [s](boost::system::error_code) { markProgramEnded(*s); });
  } else {
    asio::co_spawn(s->master.get_executor(), pollProgram(s), asio::detached);
  }
}

class PosixPty final : public Pty {
 public:
  // What is read after the program has ended is what it left in the
  // terminal: at most the kernel's buffering (some 64 KiB), far below this.
  // More can only come from something it left running.
  static constexpr std::size_t kLeftOutputLimit = 256 * 1024;

  PosixPty(asio::any_io_executor executor, int master, int slave)
      : executor_(executor), state_(std::make_shared<TerminalState>(executor, master)), slave_(slave) {}

  ~PosixPty() override {
    close();
    const pid_t pid = state_->pid;
    if (pid > 0 && !state_->reaped) {
      // Never started by the session machinery or dropped without Close: end
      // the program rather than leave it running unowned.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::thread([pid] {
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      }
    }
    boost::system::error_code ignored;
    state_->pidfd.close(ignored);
  }

  Result<> start(const std::vector<std::string>& argv, std::string_view cwd) override {
    if (state_->pid != 0 || slave_ < 0) return fail(Error::fromErrno(EINVAL, "start"));
    posix::SpawnOptions options;
    options.argv = argv;
    options.cwd = std::string(cwd);
    options.stdinFd = options.stdoutFd = options.stderrFd = slave_;
    options.controllingTerminal = true;
    options.defaultTerm = true;
    auto pid = posix::spawnChild(options);
    if (!pid) return fail(pid.error());
    state_->pid = *pid;
    // The child holds the terminal now; once it and its descendants let go,
    // reads on the controlling side end.
    ::close(slave_);
    slave_ = -1;
    int fd = posix::openProcessDescriptor(state_->pid);
    if (fd >= 0) state_->pidfd.assign(fd);
    return {};
  }

  asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) override {
    TerminalState& s = *state_;
    auto keep = state_;  // for the wait below
    PtyRead result;
    // A read that did not fill its buffer took everything there was: the
    // next one waits first instead of asking again at once (the wait sees
    // output that arrived since, and while the program runs, its end).
    bool waitFirst = drained_ && !s.exited && s.pid > 0 && watching_;
    drained_ = false;
    for (;;) {
      if (s.closed || (s.exited && leftRead_ >= kLeftOutputLimit)) break;
      if (waitFirst) {
        waitFirst = false;
        co_await s.master.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        continue;
      }
      const ssize_t n = ::read(s.master.native_handle(), buffer.data(), buffer.size());
      if (n > 0) {
        result.count = static_cast<std::size_t>(n);
        if (s.exited) leftRead_ += result.count;
        drained_ = result.count < buffer.size();
        co_return result;
      }
      // Linux answers EIO once no process holds the terminal any more.
      if (n == 0 || errno == EIO) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result.error = Error::fromErrno(errno, "read");
        break;
      }
      // Nothing there: once the program has ended, what it left has been
      // read, even if something it started still holds the terminal.
      if (s.exited) break;
      if (!watching_ && s.pid > 0) {
        watching_ = true;
        watchProgram(state_);
      }
      // Output, the program's end (the watch cancels this wait) or close().
      co_await s.master.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    }
    result.ended = true;
    co_return result;
  }

  std::size_t tryWrite(ByteView data) override {
    if (state_->closed) return 0;
    for (;;) {
      const ssize_t n = ::write(state_->master.native_handle(), data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  asio::awaitable<Result<>> write(ByteView data) override {
    auto keep = state_;
    auto [ec, n] = co_await asio::async_write(keep->master, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) {
      if (keep->closed && ec == asio::error::operation_aborted) co_return fail(Error::fromErrno(EBADF, "write"));
      co_return fail(Error::fromCode(ec, "write"));
    }
    co_return Result<>{};
  }

  Result<> resize(int cols, int rows) override {
    if (state_->closed) return fail(Error::fromErrno(EBADF, "resize"));
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(state_->master.native_handle(), TIOCSWINSZ, &ws) != 0) return fail(Error::fromErrno(errno, "resize"));
    return {};
  }

  void close() override {
    TerminalState& s = *state_;
    if (s.closed) return;
    s.closed = true;
    // Whatever is still on the terminal (its program side is open: Linux
    // reports POLLHUP once nobody holds it) gets the hangup a closing
    // terminal gives. The program is not reaped before this point, so its
    // process number, which names the session, cannot belong to anyone else.
    if (s.pid > 0 && !s.reaped) {
      pollfd p{s.master.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) hangUpSession(s.pid);
    }
    boost::system::error_code ignored;
    s.master.close(ignored);
    if (slave_ >= 0) {
      ::close(slave_);
      slave_ = -1;
    }
    if (collected_) reap();
  }

  void kill() override {
    const pid_t pid = state_->pid;
    if (pid <= 0 || state_->reaped) return;
    killed_ = true;
    // The child leads its own session and process group: end the group, so
    // that what it started in the foreground goes with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  asio::awaitable<std::optional<std::int32_t>> wait() override {
    TerminalState& s = *state_;
    if (s.pid <= 0) co_return std::nullopt;
    auto keep = state_;
    std::chrono::milliseconds poll{5};
    while (!collected_ && !tryCollect()) {
      if (s.pidfd.is_open()) {
        auto [ec] = co_await s.pidfd.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        if (ec && ec != asio::error::operation_aborted) {
          boost::system::error_code ignored;
          s.pidfd.close(ignored);
        }
      } else {
        // Without process descriptors, look again after a growing pause.
        asio::steady_timer timer(executor_, poll);
        co_await timer.async_wait(kTuple);
        poll = std::min(poll * 2, std::chrono::milliseconds(200));
      }
    }
    if (s.closed) reap();  // otherwise close() reaps, after the hangup
    co_return exitCode_;
  }

  std::int64_t pid() const override { return state_->pid; }

 private:
  // Takes the program's exit state once it has ended, leaving it unreaped
  // (see close()); true once taken, or once it cannot be had.
  bool tryCollect() {
    TerminalState& s = *state_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      // Someone else reaped it: no exit state.
      collected_ = true;
      s.exited = s.reaped = true;
      return true;
    }
    if (info.si_pid != s.pid) return false;
    collected_ = true;
    s.exited = true;
    if (info.si_code == CLD_EXITED) {
      exitCode_ = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      exitCode_ = (killed_ && info.si_status == SIGKILL) ? 1 : 128 + info.si_status;
    }
    return true;
  }

  void reap() {
    TerminalState& s = *state_;
    if (s.reaped) return;
    while (::waitpid(s.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    s.reaped = true;
    boost::system::error_code ignored;
    s.pidfd.close(ignored);  // ends the watch, if it still waits
  }

  asio::any_io_executor executor_;
  std::shared_ptr<TerminalState> state_;
  int slave_;
  bool watching_ = false;
  std::size_t leftRead_ = 0;  // bytes read since the program ended
  bool drained_ = false;      // the last read took all there was
  bool collected_ = false;    // exitCode_ is final
  bool killed_ = false;
  std::optional<std::int32_t> exitCode_;
};

}  // namespace

Result<std::unique_ptr<Pty>> openPty(asio::any_io_executor executor) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(Error::fromErrno(errno, "open pseudo terminal"));
  auto failWith = [&](const char* what) {
    int err = errno;
    ::close(master);
    return fail(Error::fromErrno(err, what));
  };
  if (::grantpt(master) != 0) return failWith("grantpt");
  if (::unlockpt(master) != 0) return failWith("unlockpt");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return failWith("ptsname");
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return failWith("open terminal");
  struct winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int err = errno;
    ::close(slave);
    ::close(master);
    return fail(Error::fromErrno(err, "resize"));
  }
  int flags = ::fcntl(master, F_GETFL);
  if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<Pty>(new PosixPty(executor, master, slave));
}

}  // namespace tarnwick
