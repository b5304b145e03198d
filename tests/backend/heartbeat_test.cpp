// The heartbeat against the fake backend: one beat's request, the ticker's
// schedule and the refused-token log line, with a clock that does not wait.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/heartbeat.hpp"
#include "backend_support.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "pairing/pairing.hpp"
#include "support/logger.hpp"

namespace tarnwick::testing {
namespace {

class HeartbeatTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  std::vector<std::string> lines;
  void SetUp() override {
    logger::setSinkForTesting([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
  }
  void TearDown() override { logger::setSinkForTesting({}); }
};

TEST_F(HeartbeatTest, OneBeatPostsTheHostNameWithTheAgentToken) {
  backend.reply("/machines/a/b/heartbeat", FakeReply::json(204, ""));
  auto client = net::newHttpClient(std::chrono::seconds(5));
  // A machine id with a slash is not escaped: it adds a path segment.
  int status = runIo(runHeartbeat(configFor(backend.baseURL(), "a/b"), *client));
  EXPECT_EQ(status, 204);
  auto beats = backend.requests();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].Method, "POST");
  EXPECT_EQ(beats[0].Target, "/machines/a/b/heartbeat");
  EXPECT_EQ(beats[0].Body, "{\"hostHint\":\"" + hostname() + "\"}");
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(beats[0].header("Content-Type"), "application/json");
}

TEST_F(HeartbeatTest, NoReplyOrNoRequestIsZero) {
  // A reply that never comes is waited for up to the client's limit, short
  // here; where a reply does come, the limit is one that a loaded machine
  // does not run into, so that only the case itself decides the outcome.
  auto impatient = net::newHttpClient(std::chrono::milliseconds(300));
  auto patient = net::newHttpClient(std::chrono::seconds(30));
  FakeReply never;
  never.Never = true;
  backend.reply("/machines/m-1/heartbeat", never);
  EXPECT_EQ(runIo(runHeartbeat(configFor(backend.baseURL()), *impatient)), 0);
  EXPECT_EQ(runIo(runHeartbeat(configFor("http://127.0.0.1:9"), *patient)), 0);
  EXPECT_EQ(runIo(runHeartbeat(configFor("no url at all"), *patient)), 0);
  // A huge reply is read only up to the limit; the status still counts.
  backend.reply("/machines/m-1/heartbeat", FakeReply::json(200, std::string(5 << 20, 'x')));
  EXPECT_EQ(runIo(runHeartbeat(configFor(backend.baseURL()), *patient)), 200);
}

TEST_F(HeartbeatTest, TickerAndRefusedTokenLog) {
  // Beats 1-10 refused (401), 11 accepted, 12 refused (403), then 204, 500
  // and a time-out, which neither log nor clear, then 401 again.
  std::vector<FakeReply> replies(10, FakeReply::json(401, "no"));
  replies.push_back(FakeReply::json(200, ""));
  replies.push_back(FakeReply::json(403, ""));
  replies.push_back(FakeReply::json(204, ""));
  replies.push_back(FakeReply::json(500, ""));
  FakeReply never;
  never.Never = true;
  replies.push_back(never);
  replies.push_back(FakeReply::json(401, ""));
  backend.queue("/machines/m-1/heartbeat", replies);

  JumpingClock clock;
  clock.sleepsLeft = static_cast<int>(replies.size()) - 1;
  HeartbeatOptions options;
  // Every beat but the one left unanswered gets its reply well within the
  // limit, even on a loaded machine; that one waits for all of it.
  options.Client = net::newHttpClient(std::chrono::seconds(5));
  options.Clock = clock.clock();
  const auto start = clock.now;
  runIo(heartbeatLoop(configFor(backend.baseURL()), options));

  EXPECT_EQ(backend.requestsTo("/machines/m-1/heartbeat").size(), replies.size());
  // At once, then every 60 seconds from the end of the first beat.
  ASSERT_EQ(clock.wakeups.size(), replies.size());
  for (std::size_t i = 0; i + 1 < clock.wakeups.size(); ++i) {
    EXPECT_EQ(clock.wakeups[i], start + kHeartbeatInterval * static_cast<int>(i + 1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[heartbeat] token rejected (401) \u2014 run `tarnwick login` again\n",
                       "[heartbeat] token rejected (403) \u2014 run `tarnwick login` again\n",
                   }));
}

TEST_F(HeartbeatTest, ABeatThatThrowsIsLoggedAndTheNextTickBeats) {
  // No reply makes a beat throw (every failure is a status or 0), so the
  // fault is planted in the log sink, which the beat calls for a refused
  // token.
  bool planted = false;
  logger::setSinkForTesting([&](std::string_view line) {
    lines.emplace_back(line.substr(20));
    if (!planted && lines.back().starts_with("[heartbeat] token rejected")) {
      planted = true;
      throw std::runtime_error("planted fault");
    }
  });
  backend.queue("/machines/m-1/heartbeat", {FakeReply::json(401, ""), FakeReply::json(401, "")});
  backend.reply("/machines/m-1/heartbeat", FakeReply::json(200, ""));
  JumpingClock clock;
  clock.sleepsLeft = 2;
  HeartbeatOptions options;
  options.Client = net::newHttpClient(std::chrono::seconds(5));
  options.Clock = clock.clock();
  EXPECT_NO_THROW(runIo(heartbeatLoop(configFor(backend.baseURL()), options)));

  EXPECT_EQ(backend.requestsTo("/machines/m-1/heartbeat").size(), 3u);
  const std::string refused = "[heartbeat] token rejected (401) \u2014 run `tarnwick login` again\n";
  // The failed beat set no flag, so the next refusal is reported again.
  EXPECT_EQ(lines, (std::vector<std::string>{refused, "[heartbeat] beat failed: planted fault\n", refused}));
}

}  // namespace
}  // namespace tarnwick::testing
