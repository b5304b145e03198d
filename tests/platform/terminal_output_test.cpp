// The writer of standard output's terminal, with a real pseudo terminal put
// in standard output's place: a write that has to wait for the terminal,
// and closing the writer while one waits.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/console.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// A raw-mode pseudo terminal as standard output until restore(). Nothing
// reads it unless a test does, so it fills up.
class StdoutTerminal {
 public:
  StdoutTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo terminal");
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  ~StdoutTerminal() {
    restore();
    ::close(master_);
  }

  // Standard output is what it was (the writer has its own descriptor).
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Reads what was written until `bytes` have come or nothing more comes
  // for a second.
  std::string read(std::size_t bytes) {
    std::string got;
    char buffer[65536];
    while (got.size() < bytes) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) break;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

// Bytes that show where they were cut or reordered.
std::string pattern(std::size_t from, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (from + i) % 23);
  return text;
}

// Writes what the terminal takes at once until it takes nothing more.
std::size_t fill(platform::OutputWriter& writer) {
  std::size_t total = 0;
  for (;;) {
    const std::string chunk = pattern(total, 4096);
    const std::size_t taken = writer.tryWrite(asBytes(chunk));
    total += taken;
    if (taken < chunk.size()) return total;
  }
}

void runFor(std::chrono::milliseconds time) {
  auto& io = ioContext();
  io.restart();
  io.run_for(time);
}

TEST(TerminalOutput, AWriteThatWaitsForTheTerminalCompletesInOrderOnceItIsRead) {
  StdoutTerminal terminal;
  auto writer = platform::openStdoutWriter(ioContext().get_executor());
  ASSERT_NE(writer, nullptr);
  const std::size_t filled = fill(*writer);
  const std::string rest = pattern(filled, 256 * 1024);
  std::optional<Result<>> written;
  asio::co_spawn(ioContext(), writer->write(asBytes(rest)),
                 [&](std::exception_ptr, Result<> result) { written = std::move(result); });
  runFor(100ms);
  const bool waited = !written.has_value();  // the terminal is full and nobody reads it

  std::string shown;
  std::thread reader([&] { shown = terminal.read(filled + rest.size()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!written && std::chrono::steady_clock::now() < deadline) runFor(50ms);
  reader.join();
  // Afterwards the terminal is written at once again.
  const std::size_t after = writer->tryWrite(asBytes(std::string_view("end")));
  const std::string end = terminal.read(3);
  terminal.restore();

  EXPECT_TRUE(waited);
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written) << written->error().message();
  EXPECT_EQ(shown.size(), filled + rest.size());
  EXPECT_TRUE(shown == pattern(0, filled) + rest);
  EXPECT_EQ(after, 3u);
  EXPECT_EQ(end, "end");
}

TEST(TerminalOutput, ClosingEndsAWriteThatWaitsWithAFailure) {
  StdoutTerminal terminal;
  auto writer = platform::openStdoutWriter(ioContext().get_executor());
  ASSERT_NE(writer, nullptr);
  fill(*writer);
  const std::string rest = pattern(0, 64 * 1024);
  std::optional<Result<>> written;
  asio::co_spawn(ioContext(), writer->write(asBytes(rest)),
                 [&](std::exception_ptr, Result<> result) { written = std::move(result); });
  runFor(100ms);
  const bool waited = !written.has_value();
  writer->close();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!written && std::chrono::steady_clock::now() < deadline) runFor(50ms);
  // A closed writer takes nothing, and a later write fails at once.
  const std::size_t taken = writer->tryWrite(asBytes(std::string_view("x")));
  std::optional<Result<>> later;
  asio::co_spawn(ioContext(), writer->write(asBytes(std::string_view("x"))),
                 [&](std::exception_ptr, Result<> result) { later = std::move(result); });
  runFor(100ms);
  terminal.restore();

  EXPECT_TRUE(waited);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  EXPECT_EQ(taken, 0u);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(*later);
}

}  // namespace
}  // namespace tarnwick
