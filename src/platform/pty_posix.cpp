#include "platform/pty.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

class PosixPty final : public Pty {
 public:
  PosixPty(asio::any_io_executor executor, int master, int slave)
      : executor_(executor), master_(executor, master), slave_(slave), pidfd_(executor) {}

  ~PosixPty() override {
    close();
    if (pid_ > 0 && !reaped_) {
      // Never started by the session machinery or dropped without Close: end
      // the program rather than leave it running unowned.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        std::thread([pid = pid_] {
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      }
    }
    boost::system::error_code ignored;
    pidfd_.close(ignored);
  }

  Result<> start(const std::vector<std::string>& argv, std::string_view cwd) override {
    if (pid_ != 0 || slave_ < 0) return fail(Error::fromErrno(EINVAL, "start"));
    posix::SpawnOptions options;
    options.argv = argv;
    options.cwd = std::string(cwd);
    options.stdinFd = options.stdoutFd = options.stderrFd = slave_;
    options.controllingTerminal = true;
    options.defaultTerm = true;
    auto pid = posix::spawnChild(options);
    if (!pid) return fail(pid.error());
    pid_ = *pid;
    // The child holds the terminal now; once it and its descendants let go,
    // reads on the controlling side end.
    ::close(slave_);
    slave_ = -1;
    int fd = static_cast<int>(posix::openProcessDescriptor(pid_));
    if (fd >= 0) pidfd_.assign(fd);
    return {};
  }

  asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) override {
    PtyRead result;
    if (closed_) {
      result.ended = true;
      co_return result;
    }
    auto [ec, n] = co_await master_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    result.count = n;
    if (!ec) co_return result;
    result.ended = true;
    // Linux answers EIO once no process holds the terminal any more; a read
    // cut short by close() is the end as well.
    if (ec == asio::error::eof || ec == boost::system::errc::io_error || closed_) co_return result;
    result.error = Error::fromCode(ec);
    co_return result;
  }

  asio::awaitable<Result<>> write(ByteView data) override {
    auto [ec, n] = co_await asio::async_write(master_, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) {
      if (closed_ && ec == asio::error::operation_aborted) co_return fail(Error::fromErrno(EBADF, "write"));
      co_return fail(Error::fromCode(ec, "write"));
    }
    co_return Result<>{};
  }

  Result<> resize(int cols, int rows) override {
    if (closed_) return fail(Error::fromErrno(EBADF, "resize"));
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_.native_handle(), TIOCSWINSZ, &ws) != 0) return fail(Error::fromErrno(errno, "resize"));
    return {};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    master_.close(ignored);
    if (slave_ >= 0) {
      ::close(slave_);
      slave_ = -1;
    }
  }

  void kill() override {
    if (pid_ <= 0 || reaped_) return;
    killed_ = true;
    // The child leads its own session and process group: end the group, so
    // that what it started in the foreground goes with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  asio::awaitable<std::optional<std::int32_t>> wait() override {
    if (pid_ <= 0) co_return std::nullopt;
    std::chrono::milliseconds poll{5};
    while (!reaped_) {
      if (tryReap()) break;
      if (pidfd_.is_open()) {
        auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        if (ec && ec != asio::error::operation_aborted) {
          boost::system::error_code ignored;
          pidfd_.close(ignored);
        }
      } else {
        // Without process descriptors, look again after a growing pause.
        asio::steady_timer timer(executor_, poll);
        co_await timer.async_wait(kTuple);
        poll = std::min(poll * 2, std::chrono::milliseconds(200));
      }
    }
    co_return exitCode_;
  }

  std::int64_t pid() const override { return pid_; }

 private:
  // Reaps the child if it has ended; true once reaped (or unreapable).
  bool tryReap() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) return false;
    reaped_ = true;
    boost::system::error_code ignored;
    pidfd_.close(ignored);
    if (r < 0) return true;  // someone else reaped it: no exit state
    if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      exitCode_ = (killed_ && sig == SIGKILL) ? 1 : 128 + sig;
    }
    return true;
  }

  asio::any_io_executor executor_;
  asio::posix::stream_descriptor master_;
  int slave_;
  asio::posix::stream_descriptor pidfd_;
  pid_t pid_ = 0;
  bool closed_ = false;
  bool killed_ = false;
  bool reaped_ = false;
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
