// The bell scanner's table, and the notifier's rate limit and push against
// the fake backend with a clock that does not wait.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/bell.hpp"
#include "backend_support.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "support/logger.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(ScanBells, Table) {
  struct Case {
    const char* name;
    std::uint8_t start;
    std::string chunk;
    std::uint8_t state;
    std::size_t bells;
  };
  const Case cases[] = {
      {"plain output", 0, "hello", 0, 0},
      {"one bell", 0, "a\ab", 0, 1},
      {"five bells in one chunk", 0, "\a\a\a\a\a", 0, 5},
      {"window title ended by BEL", 0, "\x1b]0;title\a", 0, 0},
      {"window title ended by ESC backslash", 0, "\x1b]2;title\x1b\\", 0, 0},
      {"device control string", 0, "\x1bPq#0\a", 0, 0},
      {"ESC then BEL counts nothing", 0, "\x1b\a", 0, 0},
      {"ESC ESC: the second is not examined", 0, "\x1b\x1b]\a", 0, 1},
      {"ST ends the string, a BEL after it counts", 0, "\x1b]x\x9c\a", 0, 1},
      {"8-bit introducer is not recognised", 0, "\x9d" "0;t\a", 0, 1},
      {"BEL inside a CSI sequence counts", 0, "\x1b[3\a", 0, 1},
      {"ESC at the end of a chunk", 0, "abc\x1b", 1, 0},
      {"introducer at the start of the next", 1, "]0;t", 2, 0},
      {"BEL closing a string started earlier", 2, "more\a\a", 0, 1},
      {"ESC inside a string at the end", 2, "x\x1b", 3, 0},
      {"any byte ends the string after ESC", 3, "\a\a", 0, 1},
      {"empty chunk keeps the state", 2, "", 2, 0},
  };
  for (const Case& c : cases) {
    BellScan scan = scanBells(c.start, asBytes(c.chunk));
    EXPECT_EQ(scan.State, c.state) << c.name;
    EXPECT_EQ(scan.Count, c.bells) << c.name;
  }
}

class BellNotifierTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  JumpingClock clock;
  std::vector<std::string> lines;
  void SetUp() override {
    logger::setSinkForTesting([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
    backend.reply("/notifications/push", FakeReply::json(200, ""));
  }
  void TearDown() override { logger::setSinkForTesting({}); }

  std::shared_ptr<bellNotifier> notifier(AgentConfig config) {
    return newBellNotifier(config, net::newHttpClient(std::chrono::milliseconds(500)), clock.clock());
  }
  // Lets the spawned pushes run until `count` have arrived (or a short while
  // when none should).
  void settle(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + (count == 0 ? 200ms : 5s);
    runIoUntil([&] {
      return std::chrono::steady_clock::now() > until ||
             (count > 0 && backend.requestsTo("/notifications/push").size() >= count);
    });
  }
  std::vector<std::string> pushedNames() {
    std::vector<std::string> names;
    for (const auto& r : backend.requestsTo("/notifications/push")) names.push_back(r.Body);
    return names;
  }
};

TEST_F(BellNotifierTest, ExistsOnlyWithURLTokenAndMachine) {
  EXPECT_NE(newBellNotifier(configFor("http://x")), nullptr);
  EXPECT_EQ(newBellNotifier(configFor("", "m", "t")), nullptr);
  EXPECT_EQ(newBellNotifier(configFor("http://x", "", "t")), nullptr);
  EXPECT_EQ(newBellNotifier(configFor("http://x", "m", "")), nullptr);
}

TEST_F(BellNotifierTest, PushRequest) {
  auto n = notifier(configFor(backend.baseURL() + "///", "m-1"));
  n->trigger("build <&>");
  settle(1);
  auto pushes = backend.requestsTo("/notifications/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Method, "POST");
  EXPECT_EQ(pushes[0].Target, "/notifications/push");
  EXPECT_EQ(pushes[0].Body, R"({"machineId":"m-1","sessionName":"build \u003c\u0026\u003e"})");
  EXPECT_EQ(pushes[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(pushes[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(lines.empty());
}

TEST_F(BellNotifierTest, RateLimitIsPerNameOnTheMonotonicClock) {
  auto n = notifier(configFor(backend.baseURL()));
  n->trigger("");
  n->trigger("");  // a second shell session at the same moment: dropped
  n->trigger("work");
  settle(2);
  clock.now += 29999ms;
  n->trigger("");
  n->trigger("work");
  settle(0);
  EXPECT_EQ(backend.requestsTo("/notifications/push").size(), 2u);
  clock.now += 1ms;  // exactly 30 seconds after the first
  n->trigger("");
  settle(3);
  auto names = pushedNames();
  std::sort(names.begin(), names.end());  // the pushes run side by side
  EXPECT_EQ(names, (std::vector<std::string>{R"({"machineId":"m-1","sessionName":""})",
                                             R"({"machineId":"m-1","sessionName":""})",
                                             R"({"machineId":"m-1","sessionName":"work"})"}));
}

TEST_F(BellNotifierTest, FailuresAreLoggedAndStillStartTheQuietPeriod) {
  backend.reply("/notifications/push", FakeReply::json(401, "{\"error\":\"nope\"}"));
  auto n = notifier(configFor(backend.baseURL()));
  n->trigger("a");
  settle(1);
  settle(0);
  EXPECT_EQ(lines, std::vector<std::string>{"[bell] push HTTP 401\n"});

  lines.clear();
  auto unreachable = notifier(configFor("http://127.0.0.1:9"));
  unreachable->trigger("a");
  runIoUntil([&] { return !lines.empty(); }, 5s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[bell] push failed: POST http://127.0.0.1:9/notifications/push: ", 0), 0u) << lines[0];
  lines.clear();
  unreachable->trigger("a");  // within the quiet period started by the failed push
  settle(0);
  EXPECT_TRUE(lines.empty());

  // A request that cannot be built is dropped without a word.
  auto unbuildable = notifier(configFor("not a url"));
  unbuildable->trigger("a");
  settle(0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tarnwick::testing
