#include "platform/pty.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/io_run.hpp"
#include "common/temp_dir.hpp"
#include "platform/read_all.hpp"

namespace tarnwick {
namespace {

using testing::openDescriptorCount;
using testing::runIo;
using testing::TempDir;

std::unique_ptr<Pty> newPty() {
  auto pty = openPty(ioContext().get_executor());
  EXPECT_TRUE(pty) << pty.error().message();
  return std::move(*pty);
}

struct Outcome {
  std::string output;
  std::optional<std::int32_t> code;
};

Outcome runInPty(const std::vector<std::string>& argv, std::string_view cwd = {}) {
  auto pty = newPty();
  auto started = pty->start(argv, cwd);
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return {};
  return runIo([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    o.output = co_await testing::readAll(*pty);
    o.code = co_await pty->wait();
    co_return o;
  }());
}

TEST(Pty, ProgramOutputAndExitCodes) {
  struct Case {
    std::string script;
    std::string output;
    std::int32_t code;
  };
  const Case cases[] = {
      {"printf hello", "hello", 0},
      {"printf 'a\\nb\\n'; exit 3", "a\r\nb\r\n", 3},  // the terminal turns \n into \r\n
      {"exit 255", "", 255},
      {"kill -TERM $$", "", 128 + 15},
      {"kill -KILL $$", "", 128 + 9},  // killed by someone else: not a Close
      {"kill -SEGV $$", "", 128 + 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = runInPty({"/bin/sh", "-c", c.script});
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.code, c.code);
  }
}

TEST(Pty, ProgramGetsTerminalSizeEnvironmentAndWorkingDirectory) {
  TempDir dir;
  auto pty = newPty();
  ASSERT_TRUE(pty->resize(132, 43));
  // /dev/tty opens only for a process that has a controlling terminal.
  ASSERT_TRUE(pty->start({"sh", "-c", "stty size; pwd; : </dev/tty && echo ctty; echo \"$TERM\""},
                         dir.path().string()));
  Outcome o = runIo([&]() -> asio::awaitable<Outcome> {
    Outcome r;
    r.output = co_await testing::readAll(*pty);
    r.code = co_await pty->wait();
    co_return r;
  }());
  std::string expectedTerm = std::getenv("TERM") != nullptr ? std::getenv("TERM") : "xterm-256color";
  EXPECT_EQ(o.output, "43 132\r\n" + std::filesystem::canonical(dir.path()).string() + "\r\nctty\r\n" +
                          expectedTerm + "\r\n");
  EXPECT_EQ(o.code, 0);
}

TEST(Pty, TermIsAddedOnlyWhenTheAgentHasNone) {
  const char* saved = std::getenv("TERM");
  std::string savedValue = saved != nullptr ? saved : "";
  ::unsetenv("TERM");
  EXPECT_EQ(runInPty({"/bin/sh", "-c", "printf %s \"$TERM\""}).output, "xterm-256color");
  ::setenv("TERM", "vt100", 1);
  EXPECT_EQ(runInPty({"/bin/sh", "-c", "printf %s \"$TERM\""}).output, "vt100");
  if (saved != nullptr) {
    ::setenv("TERM", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

TEST(Pty, ChildInheritsNoDescriptorsAndNoIgnoredSignals) {
  // A descriptor the agent opened without close-on-exec, and an ignored SIGPIPE
  // (as a network server has), must not reach the program.
  FILE* leaky = std::fopen("/dev/null", "r");  // no close-on-exec
  ASSERT_NE(leaky, nullptr);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  // What the program leaves to its children shows in a child's own table:
  // the standard three and the folder ls opens to list them. (Listing the
  // shell's table from a pipeline races with the shell's own pipe.)
  Outcome o = runInPty({"/bin/sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; grep SigIgn /proc/self/status"});
  std::signal(SIGPIPE, previous);
  std::fclose(leaky);
  EXPECT_EQ(o.output, "0 1 2 3 SigIgn:\t0000000000000000\r\n");
}

TEST(Pty, InputReachesTheProgram) {
  auto pty = newPty();
  ASSERT_TRUE(pty->start({"/bin/sh", "-c", "read line; printf '<%s>' \"$line\""}, {}));
  Outcome o = runIo([&]() -> asio::awaitable<Outcome> {
    auto written = co_await pty->write(asBytes("typed text\n"));
    EXPECT_TRUE(written) << written.error().message();
    Outcome r;
    r.output = co_await testing::readAll(*pty);
    r.code = co_await pty->wait();
    co_return r;
  }());
  // The terminal echoes the line, then the program prints it back.
  EXPECT_EQ(o.output, "typed text\r\n<typed text>");
}

TEST(Pty, StartErrorsAreClearAndLeakNothing) {
  TempDir dir;
  testing::writeFileForTest(dir / "data.txt", "not a program");
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string message;
  };
  const std::string missingDir = (dir / "missing").string();
  const std::string dataFile = (dir / "data.txt").string();
  const Case cases[] = {
      {{"no-such-program-xyz"}, "", "\"no-such-program-xyz\": executable file not found in PATH"},
      {{"/no/such/program"}, "", "start \"/no/such/program\": No such file or directory"},
      {{dataFile}, "", "start \"" + dataFile + "\": Permission denied"},
      {{"/bin/sh"}, missingDir, "chdir " + missingDir + ": No such file or directory"},
      {{"/bin/sh"}, dataFile, "chdir " + dataFile + ": Not a directory"},
      {{""}, "", "invalid argument"},
  };
  runInPty({"/bin/sh", "-c", "exit 0"});  // the io context sets up its own descriptors once
  const std::size_t before = openDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto pty = newPty();
    auto started = pty->start(c.argv, c.cwd);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(pty->pid(), 0);
    EXPECT_EQ(runIo(pty->wait()), std::nullopt);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Pty, OpenStartCloseLeaksNoDescriptors) {
  runInPty({"/bin/sh", "-c", "exit 0"});  // the io context sets up its own descriptors once
  const std::size_t before = openDescriptorCount();
  for (int i = 0; i < 5; ++i) {
    Outcome o = runInPty({"/bin/sh", "-c", "printf x"});
    EXPECT_EQ(o.output, "x");
  }
  { auto unused = newPty(); }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Pty, KillEndsTheProcessGroupAndReportsOne) {
  TempDir dir;
  auto pidFile = (dir / "grandchild").string();
  auto pty = newPty();
  // The shell ignores hangups and so does its background child, which stays
  // in the shell's process group.
  ASSERT_TRUE(pty->start({"/bin/sh", "-c", "trap '' HUP; sleep 300 & echo $! > " + pidFile + "; echo ready; wait"}, {}));
  auto result = runIo([&]() -> asio::awaitable<std::optional<std::int32_t>> {
    std::vector<std::uint8_t> buf(4096);
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      PtyRead r = co_await pty->read(buf);
      seen.append(reinterpret_cast<const char*>(buf.data()), r.count);
      if (r.ended) break;
    }
    pty->kill();
    pty->close();
    co_return co_await pty->wait();
  }());
  EXPECT_EQ(result, 1);
  std::string grandchild = testing::readFileForTest(pidFile);
  while (!grandchild.empty() && grandchild.back() == '\n') grandchild.pop_back();
  ASSERT_FALSE(grandchild.empty());
  // Reaped by init once killed; allow it a moment to disappear.
  testing::runIoUntil([&] { return !std::filesystem::exists("/proc/" + grandchild) ||
                                   testing::readFileForTest("/proc/" + grandchild + "/stat").find(" Z ") !=
                                       std::string::npos; });
  // Killing or waiting again changes nothing.
  pty->kill();
  EXPECT_EQ(runIo(pty->wait()), 1);
}

TEST(Pty, CloseEndsAPendingReadAndAPendingWrite) {
  auto pty = newPty();
  // In raw mode the terminal stops taking input once its buffer is full
  // (a line-editing terminal would discard the excess instead).
  ASSERT_TRUE(pty->start({"/bin/sh", "-c", "trap '' HUP; stty raw -echo; echo ready; exec sleep 300"}, {}));
  bool readEnded = false;
  bool writeFailed = false;
  bool timerRan = false;
  runIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> buf(4096);
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      PtyRead r = co_await pty->read(buf);
      seen.append(reinterpret_cast<const char*>(buf.data()), r.count);
      if (r.ended) co_return;
    }
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        PtyRead r = co_await pty->read(buf);
        if (r.ended) {
          readEnded = !r.error;
          break;
        }
      }
    }, asio::detached);
    // The program never reads: this write fills the terminal's input and
    // waits, without holding up the io thread.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::string big(1 << 20, 'x');
      auto w = co_await pty->write(asBytes(big));
      writeFailed = !w;
    }, asio::detached);
    asio::steady_timer timer(ex, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    timerRan = true;
    EXPECT_FALSE(readEnded);
    EXPECT_FALSE(writeFailed);
    pty->kill();
    pty->close();
    EXPECT_EQ(co_await pty->wait(), 1);
  }());
  testing::runIoUntil([&] { return readEnded && writeFailed; });
  EXPECT_TRUE(timerRan);
  // After close: reads end at once, writes and resizes fail.
  runIo([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16);
    PtyRead r = co_await pty->read(buf);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(co_await pty->write(asBytes("x")));
  }());
  EXPECT_FALSE(pty->resize(10, 10));
}

TEST(Pty, OutputEndsWhenTheProgramExitsEvenWithBytesPending) {
  // A burst larger than the terminal's buffer, then exit: every byte arrives
  // before end of input.
  Outcome o = runInPty({"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' y; exit 7"});
  EXPECT_EQ(o.output, std::string(200000, 'y'));
  EXPECT_EQ(o.code, 7);
}

TEST(Pty, OutputEndsWithTheProgramThoughAJobKeepsWritingToTheTerminal) {
  TempDir dir;
  auto pidFile = (dir / "job").string();
  auto pty = newPty();
  // With job control (-m) the job has a process group of its own, so the
  // hangup the shell's exit sends to the foreground group misses it.
  ASSERT_TRUE(pty->start({"/bin/sh", "-c", "echo before; set -m; yes & echo $! > " + pidFile + "; sleep 0.2; exit 3"},
                         {}));
  Outcome o = runIo([&]() -> asio::awaitable<Outcome> {
    Outcome r;
    r.output = co_await testing::readAll(*pty);
    r.code = co_await pty->wait();
    co_return r;
  }(), std::chrono::seconds(20));
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.output.substr(0, 8), "before\r\n");
  std::string job = testing::readFileForTest(pidFile);
  while (!job.empty() && job.back() == '\n') job.pop_back();
  ASSERT_FALSE(job.empty());
  pty->close();  // hangs up the job
  testing::runIoUntil([&] { return !std::filesystem::exists("/proc/" + job) ||
                                   testing::readFileForTest("/proc/" + job + "/stat").find(") Z ") !=
                                       std::string::npos; }, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnwick
