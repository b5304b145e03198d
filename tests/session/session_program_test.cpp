// Sessions running real programs in a real pseudo terminal: launching, exit
// reports, closing, input, resizing, and replay exactness under re-attaches.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>

#include "common/io_run.hpp"
#include "common/recording_sender.hpp"
#include "common/temp_dir.hpp"
#include "platform/process.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::makeRecorder;
using testing::RecordingSender;
using testing::runIo;
using testing::runIoUntil;

// A registered session whose read loop runs, as the connection handler sets
// one up; records its exit report.
struct Running {
  std::shared_ptr<Session> session;
  bool loopDone = false;
  std::optional<std::int32_t> exitCode;

  explicit Running(std::shared_ptr<Session> s, SessionSender first = nullptr) : session(std::move(s)) {
    registry.Add(session);
    session->SetOnExit([this](std::int32_t code) -> asio::awaitable<void> {
      exitCode = code;
      co_return;
    });
    if (first) runIo(session->Attach(first, 0));
    asio::co_spawn(ioContext(), session->ReadLoop(), [this](std::exception_ptr) { loopDone = true; });
  }
  ~Running() {
    session->Close();
    runIoUntil([this] { return loopDone; });
  }
  void waitForEnd() { runIoUntil([this] { return loopDone; }); }
};

std::shared_ptr<Session> open(const std::vector<std::string>& program, std::int64_t cols = 0, std::int64_t rows = 0,
                              std::string_view cwd = {}) {
  auto s = runIo(openCommandSession(cols, rows, std::string(cwd), program));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

std::vector<std::uint32_t> seqsOf(const std::vector<RecordingSender::Frame>& frames) {
  std::vector<std::uint32_t> out;
  for (const auto& f : frames) out.push_back(f.Seq);
  return out;
}

bool consecutiveFrom(const std::vector<std::uint32_t>& seqs, std::uint32_t first) {
  for (std::size_t i = 0; i < seqs.size(); ++i)
    if (seqs[i] != first + i) return false;
  return true;
}

bool processGone(const std::string& pid) {
  return !std::filesystem::exists("/proc/" + pid) ||
         testing::readFileForTest("/proc/" + pid + "/stat").find(") Z ") != std::string::npos;
}

// Waits until the recorder has seen text containing needle.
void waitForText(const RecordingSender& rec, std::string_view needle) {
  runIoUntil([&] { return rec.text().find(needle) != std::string::npos; });
}

TEST(SessionProgram, OutputThenExitReportThenClose) {
  auto rec = makeRecorder();
  std::vector<std::string> events;
  rec->onFrame = [&](const RecordingSender::Frame& f) { events.push_back("frame " + std::to_string(f.Seq)); };
  auto s = open({"/bin/sh", "-c", "printf one; sleep 0.01; printf two; exit 5"});
  ASSERT_TRUE(s);
  const auto id = s->ID;
  {
    Running r(s, rec);
    s->SetOnExit([&](std::int32_t code) -> asio::awaitable<void> {
      events.push_back("exit " + std::to_string(code));
      EXPECT_EQ(registry.Get(id), s);  // reported before the session closes
      co_return;
    });
    r.waitForEnd();
  }
  EXPECT_EQ(rec->text(), "onetwo");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "exit 5");
  EXPECT_TRUE(consecutiveFrom(seqsOf(rec->frames), 1));
  EXPECT_EQ(rec->frames.size(), events.size() - 1);
  EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(registry.Get(id), nullptr);
}

TEST(SessionProgram, CloseWhileAttachedEndsAProgramThatIgnoresHangups) {
  auto rec = makeRecorder();
  auto s = open({"/bin/sh", "-c", "trap '' HUP; echo \"pid=$$.\"; while :; do sleep 1; done"});
  ASSERT_TRUE(s);
  Running r(s, rec);
  waitForText(*rec, ".");
  std::string text = rec->text();
  std::string pid = text.substr(text.find("pid=") + 4);
  pid = pid.substr(0, pid.find('.'));
  s->Close();
  r.waitForEnd();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(registry.Get(s->ID), nullptr);
}

TEST(SessionProgram, CloseWhileFloodingLosesNothingNumbered) {
  auto rec = makeRecorder();
  std::shared_ptr<Session> s = open({"/bin/sh", "-c", "trap '' HUP; exec yes 0123456789abcdef"});
  ASSERT_TRUE(s);
  rec->onFrame = [&](const RecordingSender::Frame& f) {
    if (f.Seq == 300) s->Close();
  };
  Running r(s, rec);
  r.waitForEnd();
  EXPECT_EQ(r.exitCode, 1);
  auto got = seqsOf(rec->frames);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(consecutiveFrom(got, 1));
  EXPECT_EQ(got.back(), s->lastSeq());  // every numbered chunk went out
  auto buffered = s->bufferedFrames();
  ASSERT_FALSE(buffered.empty());
  EXPECT_EQ(buffered.back().seq, s->lastSeq());
  for (std::size_t i = 0; i < buffered.size(); ++i) {
    EXPECT_EQ(buffered[i].seq, buffered.front().seq + i);
    EXPECT_EQ(std::string(asText(*buffered[i].payload)), rec->frames[buffered[i].seq - 1].Data);
  }
  // The stream is the program's output, byte for byte, with no chunk over 4096.
  std::string all = rec->text();
  for (const auto& f : rec->frames) EXPECT_LE(f.Data.size(), 4096u);
  ASSERT_GE(all.size(), 18u);
  EXPECT_EQ(all.substr(0, 36), "0123456789abcdef\r\n0123456789abcdef\r\n");
}

TEST(SessionProgram, SessionsReadingAtOnceEachGetExactlyTheirOwnOutput) {
  // Every session on the io thread reads into the same staging buffer:
  // output flowing through several terminals at once must stay apart.
  const std::string letters = "ABC";
  constexpr int kLines = 20000;
  std::vector<std::shared_ptr<RecordingSender>> recorders;
  std::vector<std::unique_ptr<Running>> running;
  for (char letter : letters) {
    auto s = open({"/bin/sh", "-c", "seq 1 " + std::to_string(kLines) + " | sed 's/^/" + letter + "/'"});
    ASSERT_TRUE(s);
    recorders.push_back(makeRecorder());
    running.push_back(std::make_unique<Running>(s, recorders.back()));
  }
  for (auto& r : running) r->waitForEnd();
  for (std::size_t i = 0; i < letters.size(); ++i) {
    std::string expected;
    for (int n = 1; n <= kLines; ++n) expected += letters[i] + std::to_string(n) + "\r\n";
    const std::string got = recorders[i]->text();
    EXPECT_TRUE(got == expected) << "session " << letters[i] << ": " << got.size() << " bytes, expected "
                                 << expected.size() << "; first difference at "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                     got.begin());
    EXPECT_EQ(running[i]->exitCode, 0);
  }
}

TEST(SessionProgram, ConcurrentWritesArriveWholeAndInOrder) {
  testing::TempDir dir;
  auto file = (dir / "input").string();
  auto rec = makeRecorder();
  auto s = open({"/bin/sh", "-c", "stty raw -echo; echo ready; head -c 400000 > " + file + "; echo done"});
  ASSERT_TRUE(s);
  Running r(s, rec);
  waitForText(*rec, "ready");
  // Waited-for writes and queued input share one line.
  int finished = 0;
  for (char c : std::string("abc")) {
    asio::co_spawn(ioContext(), [&, c]() -> asio::awaitable<void> {
      auto w = co_await s->Write(Bytes(100000, static_cast<std::uint8_t>(c)));
      EXPECT_TRUE(w) << w.error().message();
      ++finished;
    }, asio::detached);
  }
  asio::co_spawn(ioContext(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(s->queueInput(Bytes(100000, 'd')));  // returns at once, done after c
    ++finished;
    co_return;
  }, asio::detached);
  runIoUntil([&] { return finished == 4; });
  r.waitForEnd();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(testing::readFileForTest(file), std::string(100000, 'a') + std::string(100000, 'b') +
                                                std::string(100000, 'c') + std::string(100000, 'd'));
  EXPECT_EQ(s->inputBacklog(), 0u);
}

TEST(SessionProgram, InputForAProgramThatDoesNotReadIsQueuedUpToTheLimit) {
  auto s = open({"/bin/sh", "-c", "exec sleep 300"});
  ASSERT_TRUE(s);
  Running r(s);
  // Queuing never waits for the program; what the terminal does not take
  // at once waits in a bounded backlog.
  const std::size_t half = Session::kInputBacklogLimit / 2;
  EXPECT_TRUE(s->queueInput(Bytes(half, 'x')));
  EXPECT_TRUE(s->queueInput(Bytes(half, 'y')));
  const std::size_t taken = Session::kInputBacklogLimit - s->inputBacklog();
  EXPECT_LT(taken, half);  // a terminal's input buffer is small
  if (taken > 0) {
    EXPECT_TRUE(s->queueInput(Bytes(taken, 'w')));
  }
  EXPECT_EQ(s->inputBacklog(), Session::kInputBacklogLimit);
  auto over = s->queueInput(Bytes{'z'});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(std::errc::no_buffer_space)) << over.error().message();
  auto waited = runIo(s->Write(Bytes{'z'}));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(std::errc::no_buffer_space));
  EXPECT_EQ(s->inputBacklog(), Session::kInputBacklogLimit);
  // Closing lets the waiting input go.
  s->Close();
  r.waitForEnd();
  EXPECT_EQ(s->inputBacklog(), 0u);
  EXPECT_FALSE(s->queueInput(Bytes{'x'}));
}

TEST(SessionProgram, WriteAndResizeAfterCloseReportErrors) {
  auto s = open({"/bin/sh", "-c", "exec sleep 300"});
  ASSERT_TRUE(s);
  Running r(s);
  s->Close();
  r.waitForEnd();
  EXPECT_FALSE(runIo(s->Write(Bytes{'x'})));
  EXPECT_FALSE(s->Resize(10, 10));
  EXPECT_TRUE(s->Resize(0, 10));  // nothing to do, so no error
}

TEST(SessionProgram, LaunchSizesReachTheProgram) {
  struct Case {
    std::int64_t cols, rows;
    std::string size;  // as stty prints it: rows cols
  };
  const Case cases[] = {{0, 30, "25 80"},      {-1, -1, "25 80"}, {120, 0, "25 80"},
                        {2000, 30, "30 1000"}, {100000, 100000, "1000 1000"}, {132, 43, "43 132"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto rec = makeRecorder();
    auto s = open({"/bin/sh", "-c", "stty size"}, c.cols, c.rows);
    ASSERT_TRUE(s);
    Running r(s, rec);
    r.waitForEnd();
    EXPECT_EQ(rec->text(), c.size + "\r\n");
  }
  // And a resize of a running session.
  auto rec = makeRecorder();
  auto s = open({"/bin/sh", "-c", "read x; stty size"});
  Running r(s, rec);
  EXPECT_TRUE(s->Resize(5000, 40));
  EXPECT_TRUE(runIo(s->Write(Bytes{'\n'})));
  r.waitForEnd();
  EXPECT_EQ(rec->text(), "\r\n40 1000\r\n");
}

TEST(SessionProgram, LaunchErrorsAreClearAndConsumeNoIdentifier) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> program;
    std::string cwd;
    std::string message;
  };
  const std::string missing = (dir / "missing").string();
  const Case cases[] = {
      {{}, "", "invalid argument"},
      {{"", "-c", "true"}, "", "invalid argument"},
      {{"no-such-program-xyz"}, "", "\"no-such-program-xyz\": executable file not found in PATH"},
      {{"/bin/sh"}, missing, "chdir " + missing + ": No such file or directory"},
      // A NUL would cut the text short and start something else.
      {{std::string("/bin/sh\0-c", 10)}, "", "start \"/bin/sh\\x00-c\": Invalid argument"},
      {{"/bin/sh", std::string("-c\0true", 7)}, "", "start \"/bin/sh\": Invalid argument"},
      {{"/bin/sh"}, std::string("/tmp\0/x", 7), "chdir \"/tmp\\x00/x\": Invalid argument"},
  };
  auto first = open({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(first);
  { Running r(first); }
  const std::size_t fds = testing::openDescriptorCount();
  for (const auto& c : cases) {
    auto s = runIo(openCommandSession(80, 24, c.cwd, c.program));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_EQ(testing::openDescriptorCount(), fds);
  auto next = open({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, first->ID + 1);
  { Running r(next); }
  auto inCwd = open({"/bin/sh", "-c", "pwd"}, 80, 24, dir.path().string());
  auto rec = makeRecorder();
  {
    Running r(inCwd, rec);
    r.waitForEnd();
  }
  EXPECT_EQ(rec->text(), std::filesystem::canonical(dir.path()).string() + "\r\n");
  EXPECT_EQ(testing::openDescriptorCount(), fds);
}

std::string pidIn(const std::filesystem::path& file) {
  std::string pid = testing::readFileForTest(file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return pid;
}

// A program that ends while jobs it started still hold the terminal: its
// exit is reported at once, with the output before it; closing the terminal
// hangs up the jobs, except those detached from it.
TEST(SessionProgram, EndingWithJobsStillOnTheTerminal) {
  testing::TempDir dir;
  // With job control (-m), as in an interactive shell, each job has a process
  // group of its own, which the hangup of the shell's own exit misses.
  const std::string script =
      "set -m; sleep 100000 & echo $! > job; "
      "setsid sh -c 'echo $$ > detached; exec sleep 100000' & "
      "nohup sh -c 'echo $$ > immune; exec sleep 100000' & "
      "while [ ! -s detached ] || [ ! -s immune ]; do sleep 0.01; done; "
      "echo before; exit 7";
  auto rec = makeRecorder();
  auto s = open({"/bin/sh", "-c", script}, 80, 24, dir.path().string());
  ASSERT_TRUE(s);
  {
    Running r(s, rec);
    runIoUntil([&] { return r.loopDone; }, 10s);
    EXPECT_EQ(r.exitCode, 7);
  }
  EXPECT_NE(rec->text().find("before\r\n"), std::string::npos) << rec->text();
  EXPECT_EQ(registry.Get(s->ID), nullptr);

  const std::string job = pidIn(dir / "job");
  const std::string detached = pidIn(dir / "detached");
  const std::string immune = pidIn(dir / "immune");
  ASSERT_FALSE(job.empty() || detached.empty() || immune.empty());
  runIoUntil([&] { return processGone(job); }, 10s);
  EXPECT_FALSE(processGone(detached));
  EXPECT_FALSE(processGone(immune));
  for (const auto& pid : {detached, immune}) ::kill(std::stoi(pid), SIGKILL);
}

TEST(SessionProgram, DefaultShellChoice) {
  EXPECT_EQ(runIo(resolveDefaultShell("")), std::vector<std::string>{defaultShellProgram()});
  // A shell setting is one program name, even with spaces in it.
  EXPECT_EQ(runIo(resolveDefaultShell("/opt/my tools/zsh -l")), std::vector<std::string>{"/opt/my tools/zsh -l"});
  auto s = runIo(openSession(80, 24, "", "/opt/no such/shell"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start \"/opt/no such/shell\": No such file or directory");

  // The default shell starts and takes input (the login shell of whoever runs
  // the tests: a POSIX shell understands "exit 3").
  auto rec = makeRecorder();
  auto shell = runIo(openSession(80, 24, "", ""));
  ASSERT_TRUE(shell) << shell.error().message();
  Running r(*shell, rec);
  EXPECT_TRUE(runIo((*shell)->Write(Bytes{'e', 'x', 'i', 't', ' ', '3', '\n'})));
  r.waitForEnd();
  const std::string program = defaultShellProgram();
  if (program.ends_with("sh")) {
    EXPECT_EQ(r.exitCode, 3) << program;
  }
}

// A producer numbers its lines; a client detaches and re-attaches at random
// moments, sometimes acknowledging less than it received. After each attach
// the client must receive exactly the chunks after its acknowledgement, in
// order, with nothing missing or doubled, and the final attach runs to the end.
TEST(SessionProgram, ReplayIsExactAcrossRandomReattaches) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto s = open({"/bin/sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); "
                   "[ $((i % 250)) = 0 ] && sleep 0.005; done; exit 0"});
    ASSERT_TRUE(s);
    struct Attachment {
      std::uint32_t ack;
      std::shared_ptr<RecordingSender> rec;
    };
    std::vector<Attachment> attachments;
    bool reattachPending = false;
    int attaching = 0;
    std::function<void(std::uint32_t)> attach = [&](std::uint32_t ack) {
      auto rec = makeRecorder();
      // A client that takes its time, so replays and new output interleave.
      rec->delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100)(rng));
      const std::size_t detachAfter = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
      rec->onFrame = [&, raw = rec.get(), detachAfter](const RecordingSender::Frame& f) {
        // Leave only while live (a client's own replay is never cut short by
        // its own detach: the connection handler runs both in turn).
        if (reattachPending || attachments.size() >= 30 || raw->frames.size() + 1 < detachAfter ||
            !s->hasSender() || s->isClosed()) {
          return;
        }
        for (auto& a : attachments)
          if (a.rec.get() == raw) s->Detach(a.rec);
        reattachPending = true;
        // Come back after a short while, acknowledging up to 3 fewer chunks
        // than this client holds.
        const std::uint32_t last = f.Seq;
        auto pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
        std::uint32_t back = std::uniform_int_distribution<std::uint32_t>(0, 3)(rng);
        asio::co_spawn(ioContext(), [&, pause, last, back]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, pause);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          reattachPending = false;
          attach(last >= back ? last - back : 0);
        }, asio::detached);
      };
      attachments.push_back({ack, rec});
      ++attaching;
      asio::co_spawn(ioContext(), s->Attach(rec, ack), [&](std::exception_ptr) { --attaching; });
    };
    {
      Running r(s);
      attach(0);
      r.waitForEnd();
      runIoUntil([&] { return !reattachPending && attaching == 0; });
    }
    // Without trimming the buffer holds every chunk: it is the truth.
    auto truth = s->bufferedFrames();
    ASSERT_FALSE(truth.empty());
    ASSERT_EQ(truth.front().seq, 1u);
    std::string all;
    for (const auto& f : truth) all += asText(*f.payload);
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(all, expected);
    EXPECT_GE(attachments.size(), 5u);  // the client really came and went
    for (std::size_t k = 0; k < attachments.size(); ++k) {
      SCOPED_TRACE(k);
      const auto& a = attachments[k];
      auto got = seqsOf(a.rec->frames);
      EXPECT_TRUE(consecutiveFrom(got, a.ack + 1));
      for (const auto& f : a.rec->frames) {
        ASSERT_GE(f.Seq, 1u);
        ASSERT_LE(f.Seq, truth.size());
        EXPECT_EQ(f.Data, std::string(asText(*truth[f.Seq - 1].payload)));
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
