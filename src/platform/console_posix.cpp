#include "platform/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "platform/console_input.hpp"

namespace tarnwick::platform {
namespace {

// The signals that end a program from outside; while raw mode is on, each
// restores the terminal first.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// One raw mode at a time per process (standard input is one terminal).
struct termios savedTerminal;
volatile std::sig_atomic_t terminalSaved = 0;
struct sigaction savedActions[kSignalCount];
struct sigaction savedPipeAction;

extern "C" void restoreAndEnd(int signo) {
  // tcsetattr is async-signal-safe. SA_RESETHAND has put the default action
  // back; the signal is blocked while this runs, so the raise takes effect
  // on return and ends the process with the signal's usual status.
  if (terminalSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::raise(signo);
}

}  // namespace

void writeStandardStreamsAsBytes() {}

bool isTerminal(std::FILE* stream) {
  const int fd = ::fileno(stream);
  return fd >= 0 && ::isatty(fd) == 1;
}

Result<TerminalSize> terminalSize() {
  struct winsize ws{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return fail(Error::fromErrno(errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<std::unique_ptr<RawMode>> RawMode::enter() {
  struct termios current{};
  if (::tcgetattr(STDIN_FILENO, &current) != 0) return fail(Error::fromErrno(errno));
  struct termios raw = current;
  // The usual raw mode of a terminal (as cfmakeraw sets it).
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  savedTerminal = current;
  terminalSaved = 1;
  struct sigaction restore{};
  restore.sa_handler = restoreAndEnd;
  restore.sa_flags = SA_RESETHAND;
  sigemptyset(&restore.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &restore, &savedActions[i]);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &savedPipeAction);

  std::unique_ptr<RawMode> mode(new RawMode());
  mode->active_ = true;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    Error why = Error::fromErrno(errno);
    mode->restore();
    return fail(why);
  }
  return mode;
}

void RawMode::restore() {
  if (!active_) return;
  active_ = false;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  terminalSaved = 0;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &savedActions[i], nullptr);
  sigaction(SIGPIPE, &savedPipeAction, nullptr);
}

RawMode::~RawMode() { restore(); }

Result<std::size_t> readStdin(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone else made the descriptor non-blocking: wait for input.
      struct pollfd in{STDIN_FILENO, POLLIN, 0};
      ::poll(&in, 1, -1);
      continue;
    }
    return fail(Error::fromErrno(errno, "read /dev/stdin"));
  }
}

Result<> writeStdout(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd out{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    return fail(Error::fromErrno(errno, "write /dev/stdout"));
  }
  return {};
}

namespace detail {
namespace {

class PollWaiter final : public StdinWaiter {
 public:
  PollWaiter() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~PollWaiter() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool wait() override {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // the read reports what is wrong
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void wake() override {
    if (wake_[1] >= 0) {
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
  }

 private:
  int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<StdinWaiter> openStdinWaiter() { return std::make_unique<PollWaiter>(); }
bool wakeIsReliable() { return true; }

}  // namespace detail

namespace {

namespace asio = boost::asio;

// Standard input's terminal, opened anew and read by the io thread itself.
// A descriptor of its own: the reactor makes it non-blocking, which must
// not happen to the one this program shares with the shell that started
// it (the shell and the programs after this one expect it blocking).
class TerminalInputReader final : public InputReader {
 public:
  explicit TerminalInputReader(asio::posix::stream_descriptor terminal) : terminal_(std::move(terminal)) {}

  asio::awaitable<InputRead> read(std::span<std::uint8_t> buffer) override {
    if (closed_) co_return InputRead{0, true, std::nullopt};
    auto [ec, n] = co_await terminal_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    if (closed_ || ec == asio::error::eof) co_return InputRead{0, true, std::nullopt};
    if (ec) co_return InputRead{0, true, Error::fromCode(ec, "read /dev/stdin")};
    co_return InputRead{n, false, std::nullopt};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    terminal_.close(ignored);  // ends a read in progress
  }

 private:
  asio::posix::stream_descriptor terminal_;
  bool closed_ = false;
};

// Standard output's terminal, opened anew for the same reason as input's.
// It is known to the reactor only while a write waits for it: registered,
// the terminal would wake the io thread on every key typed (it is readable
// then, like input's) and, once a write has waited, each time its reader
// takes some output, whether or not anything waits to be written.
class TerminalOutputWriter final : public OutputWriter {
 public:
  TerminalOutputWriter(asio::any_io_executor executor, int terminal)
      : executor_(std::move(executor)), terminal_(terminal) {}
  ~TerminalOutputWriter() override { close(); }

  asio::awaitable<Result<>> write(ByteView data) override {
    if (terminal_ < 0) co_return fail(closedError());
    asio::posix::stream_descriptor waiting(executor_);
    boost::system::error_code ec;
    waiting.assign(terminal_, ec);
    if (ec) co_return fail(Error::fromCode(ec, "write /dev/stdout"));
    waiting_ = &waiting;
    auto [error, n] = co_await asio::async_write(waiting, asio::buffer(data.data(), data.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    waiting_ = nullptr;
    if (waiting.is_open()) waiting.release();  // unknown to the reactor again, still open
    if (error) co_return fail(Error::fromCode(error, "write /dev/stdout"));
    co_return Result<>{};
  }

  std::size_t tryWrite(ByteView data) override {
    if (terminal_ < 0) return 0;
    for (;;) {
      const ssize_t n = ::write(terminal_, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  void close() override {
    if (terminal_ < 0) return;
    if (waiting_) {
      boost::system::error_code ignored;
      waiting_->close(ignored);  // ends the write that waits
    } else {
      ::close(terminal_);
    }
    terminal_ = -1;
  }

 private:
  static Error closedError() {
    return Error::fromCode(std::make_error_code(std::errc::bad_file_descriptor), "write /dev/stdout");
  }

  asio::any_io_executor executor_;
  int terminal_;
  asio::posix::stream_descriptor* waiting_ = nullptr;  // while a write waits
};

// The terminal on fd opened anew with flags (non-blocking, a file
// description of its own); nothing when fd is no terminal or this user may
// not open it.
std::optional<int> openTerminalAnew(int fd, int flags) {
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0) return std::nullopt;
  const int own = ::open(name, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  return own;
}

}  // namespace

std::unique_ptr<OutputWriter> openStdoutWriter(asio::any_io_executor executor) {
  auto terminal = openTerminalAnew(STDOUT_FILENO, O_WRONLY);
  if (!terminal) return nullptr;
  return std::make_unique<TerminalOutputWriter>(std::move(executor), *terminal);
}

// A terminal that cannot be opened anew (not a terminal, or one this user
// may not open) is waited for on a thread instead.
std::shared_ptr<InputReader> openStdinReader(asio::any_io_executor executor) {
  if (auto terminal = openTerminalAnew(STDIN_FILENO, O_RDONLY)) {
    asio::posix::stream_descriptor reader(executor);
    boost::system::error_code ec;
    reader.assign(*terminal, ec);
    if (!ec) return std::make_shared<TerminalInputReader>(std::move(reader));
    ::close(*terminal);
  }
  return detail::openThreadInputReader(std::move(executor));
}

}  // namespace tarnwick::platform
