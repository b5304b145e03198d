// Session behaviour that needs no real program: numbering, the replay buffer,
// attach and detach, closing, and how the read loop treats what the pseudo
// terminal reports (driven by a scripted terminal).
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>

#include "common/io_run.hpp"
#include "common/recording_sender.hpp"
#include "platform/pty.hpp"
#include "support/logger.hpp"

namespace tarnwick {
namespace {

using testing::makeRecorder;
using testing::RecordingSender;
using testing::runIo;
using testing::runIoUntil;

// A pseudo terminal that replays a script of reads; a read past the script
// waits until close().
class ScriptedPty : public Pty {
 public:
  struct Step {
    std::string data;
    bool ended = false;
    std::optional<Error> error;
  };
  std::deque<Step> script;
  std::optional<std::int32_t> exitState;
  int kills = 0;
  int closes = 0;
  std::vector<std::pair<int, int>> sizes;

  Result<> start(const std::vector<std::string>&, std::string_view) override { return {}; }
  asio::awaitable<PtyRead> read(std::span<std::uint8_t> buffer) override {
    while (script.empty() && closes == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    PtyRead r;
    if (script.empty()) {
      r.ended = true;
      co_return r;
    }
    Step s = std::move(script.front());
    script.pop_front();
    EXPECT_LE(s.data.size(), buffer.size());
    std::copy(s.data.begin(), s.data.end(), buffer.begin());
    r.count = s.data.size();
    r.ended = s.ended;
    r.error = s.error;
    co_return r;
  }
  asio::awaitable<Result<>> write(ByteView) override { co_return Result<>{}; }
  Result<> resize(int cols, int rows) override {
    sizes.emplace_back(cols, rows);
    return {};
  }
  void close() override { ++closes; }
  void kill() override { ++kills; }
  asio::awaitable<std::optional<std::int32_t>> wait() override { co_return exitState; }
  std::int64_t pid() const override { return 0; }
};

struct Harness {
  ScriptedPty* pty;
  std::shared_ptr<Session> session;
};

Harness makeSession(std::uint32_t id = 7) {
  auto pty = std::make_unique<ScriptedPty>();
  ScriptedPty* raw = pty.get();
  return {raw, std::make_shared<Session>(id, std::move(pty))};
}

ChunkBytes chunkOf(std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); }

void deliver(Session& s, std::string_view text) { runIo(s.deliverChunk(chunkOf(text))); }

std::vector<std::uint32_t> seqs(const RecordingSender& r) {
  std::vector<std::uint32_t> out;
  for (const auto& f : r.frames) out.push_back(f.Seq);
  return out;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(SessionBuffer, ChunksAreNumberedFromOneAndTheCounterWraps) {
  auto [pty, s] = makeSession();
  deliver(*s, "a");
  deliver(*s, "b");
  EXPECT_EQ(s->lastSeq(), 2u);
  s->setLastSeqForTesting(4294967294u);
  deliver(*s, "c");
  deliver(*s, "d");
  deliver(*s, "e");
  std::vector<std::uint32_t> got;
  for (const auto& f : s->bufferedFrames()) got.push_back(f.seq);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 4294967295u, 0, 1}));
}

TEST(SessionBuffer, AttachReplaysWhatFollowsTheAcknowledgedChunk) {
  struct Case {
    std::uint32_t ack;
    std::vector<std::uint32_t> replayed;
  };
  const Case cases[] = {{0, range(1, 5)}, {3, range(4, 5)}, {5, {}}, {99, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    auto [pty, s] = makeSession();
    for (char ch : std::string("12345")) deliver(*s, std::string(1, ch));
    auto rec = makeRecorder();
    runIo(s->Attach(rec, c.ack));
    EXPECT_EQ(seqs(*rec), c.replayed);
    EXPECT_TRUE(s->hasSender());
    deliver(*s, "6");  // live from here
    ASSERT_FALSE(rec->frames.empty());
    EXPECT_EQ(rec->frames.back().Seq, 6u);
    EXPECT_EQ(rec->frames.back().Data, "6");
    EXPECT_EQ(rec->frames.back().SessionID, 7u);
  }
}

TEST(SessionBuffer, AttachOlderThanTheBufferGetsAllOfIt) {
  auto [pty, s] = makeSession();
  // 20 chunks of 64 KiB: the buffer keeps chunks 5 to 20 (16 x 64 KiB = 1 MiB).
  for (int i = 0; i < 20; ++i) deliver(*s, std::string(65536, static_cast<char>('a' + i)));
  ASSERT_EQ(s->bufferedFrames().front().seq, 5u);
  auto rec = makeRecorder();
  runIo(s->Attach(rec, 3));
  EXPECT_EQ(seqs(*rec), range(5, 20));
  EXPECT_EQ(rec->frames.front().Data, std::string(65536, 'e'));
}

TEST(SessionBuffer, AttachAcrossTheCounterWrapTerminatesInOrder) {
  auto [pty, s] = makeSession();
  s->setLastSeqForTesting(4294967293u);
  for (char ch : std::string("vwxyz")) deliver(*s, std::string(1, ch));  // 4294967294 .. 2
  struct Case {
    std::uint32_t ack;
    std::string text;
  };
  const Case cases[] = {{4294967295u, "xyz"}, {0, "yz"}, {4294967293u, "vwxyz"}, {2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    auto rec = makeRecorder();
    runIo(s->Attach(rec, c.ack));
    EXPECT_EQ(rec->text(), c.text);
  }
}

TEST(SessionBuffer, OutputDuringAReplayIsReplayedByTheNextPassNotSentLive) {
  auto [pty, s] = makeSession();
  for (int i = 1; i <= 10; ++i) deliver(*s, "r" + std::to_string(i));
  auto rec = makeRecorder();
  bool produced = false;
  rec->onFrame = [&](const RecordingSender::Frame& f) {
    EXPECT_FALSE(s->hasSender());  // nothing goes live during a replay
    if (f.Seq == 3 && !produced) {
      produced = true;
      asio::co_spawn(ioContext(), [&]() -> asio::awaitable<void> {
        for (int i = 11; i <= 15; ++i) co_await s->deliverChunk(chunkOf("r" + std::to_string(i)));
      }, asio::detached);
    }
  };
  rec->delay = std::chrono::milliseconds(1);
  runIo(s->Attach(rec, 0));
  EXPECT_EQ(seqs(*rec), range(1, 15));
  EXPECT_TRUE(s->hasSender());
}

TEST(SessionBuffer, TrimKeepsTheNewestMebibyteAndNeverTheNewestFrame) {
  auto [pty, s] = makeSession();
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 300; ++i) deliver(*s, chunk);
  EXPECT_EQ(s->bufferedFrames().size(), 256u);
  EXPECT_EQ(s->bufferedBytes(), 1048576);
  EXPECT_EQ(s->bufferedFrames().front().seq, 45u);
  deliver(*s, chunk);
  EXPECT_EQ(s->bufferedFrames().size(), 256u);
  EXPECT_EQ(s->bufferedFrames().front().seq, 46u);
  EXPECT_EQ(s->bufferedBytes(), 1048576);
  deliver(*s, "y");  // one byte over: the oldest frame goes
  EXPECT_EQ(s->bufferedFrames().size(), 256u);
  EXPECT_EQ(s->bufferedBytes(), 1048576 - 4096 + 1);

  // A single frame over the limit stays.
  deliver(*s, std::string(2 * 1048576, 'z'));
  ASSERT_EQ(s->bufferedFrames().size(), 1u);
  EXPECT_EQ(s->bufferedBytes(), 2 * 1048576);
  EXPECT_EQ(s->bufferedFrames().front().seq, s->lastSeq());
}

TEST(SessionBuffer, TrimGivesBackStorageOnceFourTimesTooLarge) {
  auto [pty, s] = makeSession();
  for (int i = 0; i < 10000; ++i) deliver(*s, "x");
  EXPECT_GE(s->bufferCapacity(), 10000u);
  deliver(*s, std::string(1048576, 'y'));  // pushes every one-byte frame out
  ASSERT_EQ(s->bufferedFrames().size(), 1u);
  EXPECT_EQ(s->bufferCapacity(), 1u);
  // Steady output keeps the storage within four times what is held.
  for (int i = 0; i < 5000; ++i) {
    deliver(*s, std::string(4096, 'z'));
    ASSERT_LE(s->bufferCapacity(), 4 * s->bufferedFrames().size() + 2 * 256);
  }
}

TEST(SessionBuffer, AttachWithoutASenderChangesNothing) {
  auto [pty, s] = makeSession();
  s->setGracePeriod(std::chrono::hours(1));
  auto rec = makeRecorder();
  runIo(s->Attach(rec, 0));
  s->Detach(rec);
  ASSERT_TRUE(s->graceTimerArmed());
  runIo(s->Attach(nullptr, 0));
  EXPECT_TRUE(s->graceTimerArmed());
  s->Close();
}

TEST(SessionBuffer, ClosedSessionIgnoresAttachAndDetachButKeepsItsBuffer) {
  auto [pty, s] = makeSession();
  deliver(*s, "kept");
  s->Close();
  s->Close();
  EXPECT_EQ(pty->kills, 1);
  EXPECT_EQ(pty->closes, 1);
  auto rec = makeRecorder();
  runIo(s->Attach(rec, 0));
  EXPECT_TRUE(rec->frames.empty());
  EXPECT_FALSE(s->hasSender());
  s->Detach(rec);
  EXPECT_FALSE(s->graceTimerArmed());
  ASSERT_EQ(s->bufferedFrames().size(), 1u);
}

TEST(SessionBuffer, CloseDuringAReplayInstallsNothingAndLosesNothing) {
  auto [pty, s] = makeSession();
  for (int i = 1; i <= 50; ++i) deliver(*s, std::to_string(i));
  auto rec = makeRecorder();
  rec->delay = std::chrono::microseconds(200);
  rec->onFrame = [&](const RecordingSender::Frame& f) {
    if (f.Seq != 10) return;
    // The program's last output arrives while the replay runs, then it ends.
    asio::co_spawn(ioContext(), [&]() -> asio::awaitable<void> {
      for (int i = 51; i <= 55; ++i) co_await s->deliverChunk(chunkOf(std::to_string(i)));
      s->Close();
    }, asio::detached);
  };
  runIo(s->Attach(rec, 0));
  // Every chunk numbered before the close reaches the client; nothing is installed.
  EXPECT_EQ(seqs(*rec), range(1, 55));
  EXPECT_FALSE(s->hasSender());
  EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(s->bufferedFrames().size(), 55u);
}

TEST(SessionBuffer, DetachActsOnlyForTheInstalledSender) {
  auto [pty, s] = makeSession();
  s->setGracePeriod(std::chrono::hours(1));
  auto first = makeRecorder();
  auto second = makeRecorder();
  runIo(s->Attach(first, 0));
  runIo(s->Attach(second, 0));  // the client came back on a new connection
  // The old connection's end is noticed only now.
  s->Detach(first);
  EXPECT_TRUE(s->hasSender());
  EXPECT_FALSE(s->graceTimerArmed());
  deliver(*s, "still here");
  EXPECT_EQ(second->text(), "still here");
  EXPECT_TRUE(first->frames.empty());

  s->Detach(second);
  EXPECT_FALSE(s->hasSender());
  EXPECT_TRUE(s->graceTimerArmed());
  deliver(*s, "buffered");
  EXPECT_EQ(second->text(), "still here");
  s->Close();
  EXPECT_FALSE(s->graceTimerArmed());
}

TEST(SessionBuffer, GraceExpiryClosesAndAReattachCancelsIt) {
  auto [pty, s] = makeSession(4242);
  registry.Add(s);
  s->setGracePeriod(std::chrono::milliseconds(20));
  auto rec = makeRecorder();
  runIo(s->Attach(rec, 0));

  // Detach, then attach again before the period ends: the close is cancelled.
  s->Detach(rec);
  runIo(s->Attach(rec, 0));
  EXPECT_FALSE(s->graceTimerArmed());
  runIo([]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(60));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }());
  EXPECT_FALSE(s->isClosed());

  s->Detach(rec);
  runIoUntil([&] { return s->isClosed(); });
  EXPECT_EQ(pty->kills, 1);
  EXPECT_EQ(registry.Get(4242), nullptr);
}

TEST(SessionBuffer, ReadLoopHandlesBytesWithAnErrorThenReportsExitAndCloses) {
  auto [pty, s] = makeSession(99);
  registry.Add(s);
  std::vector<std::string> lines;
  logger::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  pty->script.push_back({"first", false, std::nullopt});
  pty->script.push_back({"", false, std::nullopt});  // a read of nothing just reads again
  pty->script.push_back({"last", true, Error("input/output trouble")});
  pty->exitState = std::nullopt;  // no exit state: code 0
  std::vector<std::string> events;
  auto rec = makeRecorder();
  rec->onFrame = [&](const RecordingSender::Frame& f) { events.push_back(f.Data); };
  s->SetOnExit([&](std::int32_t code) -> asio::awaitable<void> {
    events.push_back("exit " + std::to_string(code));
    EXPECT_FALSE(s->isClosed());
    co_return;
  });
  runIo(s->Attach(rec, 0));
  runIo(s->ReadLoop());
  logger::setSinkForTesting({});
  EXPECT_EQ(events, (std::vector<std::string>{"first", "last", "exit 0"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" pty read: input/output trouble\n"), std::string::npos) << lines[0];
  EXPECT_TRUE(s->isClosed());
  EXPECT_EQ(pty->kills, 0);  // reaped by the read loop: not killed again
  EXPECT_EQ(registry.Get(99), nullptr);
}

TEST(SessionBuffer, EndOfInputIsNotLogged) {
  auto [pty, s] = makeSession();
  std::vector<std::string> lines;
  logger::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  pty->script.push_back({"bye", true, std::nullopt});
  pty->exitState = -5;
  std::int32_t reported = 0;
  s->SetOnExit([&](std::int32_t code) -> asio::awaitable<void> {
    reported = code;
    co_return;
  });
  runIo(s->ReadLoop());
  logger::setSinkForTesting({});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(reported, -5);
  EXPECT_EQ(s->lastSeq(), 1u);
}

TEST(SessionBuffer, ResizeIgnoresNonPositiveSizesAndClampsLargeOnes) {
  auto [pty, s] = makeSession();
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{0, 30}, {80, 0}, {-1, 24}, {5000, 40}, {100000, 100000},
                                                        {1000, 1001}, {1, 1}};
  for (auto [c, r] : sizes) EXPECT_TRUE(s->Resize(c, r));
  EXPECT_EQ(pty->sizes, (std::vector<std::pair<int, int>>{{1000, 40}, {1000, 1000}, {1000, 1000}, {1, 1}}));
  EXPECT_EQ(clampDim(1000), 1000);
  EXPECT_EQ(clampDim(1001), 1000);
  EXPECT_EQ(clampDim(7), 7);
}

TEST(SessionRegistry, AddGetRemove) {
  SessionRegistry reg;
  auto a = makeSession(1).session;
  auto b = makeSession(1).session;
  EXPECT_EQ(reg.Get(1), nullptr);
  reg.Add(a);
  EXPECT_EQ(reg.Get(1), a);
  reg.Add(b);  // same identifier: replaced
  EXPECT_EQ(reg.Get(1), b);
  reg.Remove(2);
  EXPECT_EQ(reg.Get(1), b);
  reg.Remove(1);
  EXPECT_EQ(reg.Get(1), nullptr);
  reg.Remove(1);
}

}  // namespace
}  // namespace tarnwick
