#include "platform/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>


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

namespace {

namespace asio = boost::asio;

// Whether the reactor can watch fd for input. Regular files and the like
// (/dev/null) cannot; a read of them never waits.
bool watchable(int fd) {
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return false;
  struct epoll_event event{};
  event.events = EPOLLIN;
  const bool ok = ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0;
  ::close(poller);
  return ok;
}

// Standard input read on the io thread: the reactor waits until a read
// would not wait, then a plain read takes what is there. The descriptor's
// own flags, which it shares with the shell that started this program, are
// never changed; the reactor watches a duplicate of it.
class ReactorInputReader final : public InputReader {
 public:
  explicit ReactorInputReader(const asio::any_io_executor& executor) : ready_(executor) {
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    if (!watchable(fd)) {
      ::close(fd);
      return;
    }
    boost::system::error_code ignored;
    ready_.assign(fd, ignored);
  }

  asio::awaitable<InputRead> read(std::span<std::uint8_t> buffer) override {
    if (!closed_ && ready_.is_open()) {
      auto [ec] = co_await ready_.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      (void)ec;  // a failed wait leaves the read below to report why
    }
    if (closed_) co_return InputRead{0, true, std::nullopt};
    auto got = readStdin(buffer);
    if (!got) co_return InputRead{0, true, got.error()};
    co_return InputRead{*got, *got == 0, std::nullopt};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    ready_.close(ignored);  // ends a wait in progress
  }

 private:
  asio::posix::stream_descriptor ready_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<InputReader> openStdinReader(asio::any_io_executor executor) {
  return std::make_shared<ReactorInputReader>(executor);
}
}  // namespace tarnwick::platform
