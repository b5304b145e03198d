// The relay in this process against the fake backend: what one attempt
// returns for each way a dial or a connection can fail, the loop's delays
// and log lines under a clock that does not wait, the keep-alive, and the
// dial's time limits against a backend that never answers.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "backend/relay.hpp"
#include "backend_support.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "support/logger.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Duration = BackendClock::Clock::duration;
using net::DialLimits;

class RelayTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  std::vector<std::string> lines;    // log lines without their time stamps
  std::atomic<int> connections{0};   // "[relay] connected" lines so far
  std::atomic<int> relayCount{0};    // "[relay]" lines so far

  void SetUp() override {
    logger::setSinkForTesting([this](std::string_view line) {
      lines.emplace_back(line.substr(20));
      if (lines.back().starts_with("[relay] connected to ")) ++connections;
      if (lines.back().starts_with("[relay]")) ++relayCount;
    });
  }
  void TearDown() override { logger::setSinkForTesting({}); }

  std::vector<std::string> relayLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("[relay]")) out.push_back(l);
    }
    return out;
  }

  static RelayOptions options(DialLimits limits = {}) {
    RelayOptions o;
    o.Client = net::newHttpClient(5s);
    o.Client->setDialLimits(limits);
    return o;
  }

  Error attempt(const AgentConfig& cfg, const RelayOptions& o) { return runIo(connectAndServeRelay(cfg, "", o), 30s); }

  // Runs one attempt while `fault` acts from another thread once the relay
  // is connected. The agent logs "connected" as soon as the upgrade's answer
  // arrives, which can be before the backend has registered its end of the
  // link (and a fault sent then would reach nothing): the fault waits for
  // both, after the previous attempt's link has left the backend.
  Error attemptWith(std::function<void()> fault, const RelayOptions& o) {
    for (int i = 0; i < 1000 && backend.connectedAgents() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::thread actor([this, fault = std::move(fault)] {
      for (int i = 0; i < 1000 && (connections == 0 || backend.connectedAgents() == 0); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      fault();
    });
    Error why = attempt(configFor(backend.baseURL()), o);
    actor.join();
    return why;
  }
};

TEST(RelayURL, SchemeSwapAndPath) {
  struct Case {
    std::string base, url;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/agent/ws"},
      {"https://api.example.test/", "wss://api.example.test/agent/ws"},
      {"  https://h/base//  ", "wss://h/base/agent/ws"},
      {"ftp://h", "ftp://h/agent/ws"},
      // Only the first scheme text is replaced.
      {"https://h/?next=http://x", "wss://h/?next=http://x/agent/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayURL(c.base), c.url) << c.base;
}

TEST_F(RelayTest, EachFailedAttemptSaysWhy) {
  AgentConfig notBase64 = configFor(backend.baseURL());
  notBase64.PairingSecret = "%%%";
  AgentConfig shortSecret = configFor(backend.baseURL());
  shortSecret.PairingSecret = "AAAA";
  struct Case {
    AgentConfig cfg;
    int refusal;
    std::string message;
    bool tokenRejected;
  } cases[] = {
      {notBase64, 0, "pairing secret: not base64", false},
      {shortSecret, 0, "pairing secret has wrong length", false},
      {configFor(backend.baseURL()), 401, "dial 401: agent token rejected \u2014 run `tarnwick login` again", true},
      {configFor(backend.baseURL()), 403, "dial 403: agent token rejected \u2014 run `tarnwick login` again", true},
      {configFor(backend.baseURL()), 502, "dial: bad handshake: HTTP status 502", false},
      {configFor(backend.baseURL()), 500, "dial: bad handshake: HTTP status 500", false},
  };
  for (const auto& c : cases) {
    backend.refuseWebSocket("/agent/ws", c.refusal);
    Error why = attempt(c.cfg, options());
    EXPECT_EQ(why.message(), c.message);
    EXPECT_EQ(why.is(errAgentTokenRejected()), c.tokenRejected) << c.message;
    EXPECT_EQ(why.code() == RelayErrc::AgentTokenRejected, c.tokenRejected) << c.message;
  }
  // The identity survives further wrapping; the same text does not make it.
  backend.refuseWebSocket("/agent/ws", 401);
  Error wrapped = attempt(configFor(backend.baseURL()), options()).wrap("outer");
  EXPECT_TRUE(wrapped.is(errAgentTokenRejected()));
  EXPECT_FALSE(Error(errAgentTokenRejected().message()).is(errAgentTokenRejected()));

  Error unreachable = attempt(configFor("http://127.0.0.1:1"), options());
  EXPECT_TRUE(unreachable.message().starts_with("dial: connect: ")) << unreachable.message();
}

TEST_F(RelayTest, DialRunsIntoItsLimitsAgainstASilentBackend) {
  DialLimits limits;
  limits.Upgrade = 300ms;
  limits.TlsHandshake = 300ms;
  backend.silenceAgentHandshakes(true);
  Error upgrade = attempt(configFor(backend.baseURL()), options(limits));
  EXPECT_EQ(upgrade.message(), "dial: handshake: no answer within 300ms");
  EXPECT_EQ(backend.requestsTo("/agent/ws").size(), 1u);

  // A listener that never speaks TLS: the connection is made by the system,
  // the handshake never ends.
  boost::asio::io_context quiet;
  boost::asio::ip::tcp::acceptor mute(quiet, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Error tls = attempt(configFor("https://127.0.0.1:" + std::to_string(mute.local_endpoint().port())), options(limits));
  EXPECT_EQ(tls.message(), "dial: tls: handshake timeout after 300ms");
}

TEST_F(RelayTest, BadInputFromTheBackendEndsTheConnection) {
  // A frame header announcing 100 bytes of which 10 arrive.
  std::string partial = "\x82\x64";
  partial += std::string(10, 'x');
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) & 0xff);
  const std::string closed = "connection closed";
  // Until a client has authenticated through the relay, the smaller limit applies.
  const std::string tooBig = "message larger than " + std::to_string(kPreAuthMessageBytes) + " bytes";
  struct Case {
    const char* name;
    std::function<void()> fault;
    int closeCode;        // what the agent's close frame said; 0: none expected
    const std::string& why;  // the attempt's outcome: the agent's reason when it closed
  } cases[] = {
      {"garbage", [&] { backend.sendRawToAgent("m-1", "GET / HTTP/1.1\r\n\r\n"); }, 0, closed},
      {"binary noise", [&] { backend.sendRawToAgent("m-1", noise); }, 0, closed},
      {"oversized", [&] { backend.sendMessageToAgent("m-1", std::string(kMaxMessageBytes + 1, 'x')); }, kCloseTooBig,
       tooBig},
      {"closed mid-message",
       [&] {
         backend.sendRawToAgent("m-1", partial);
         backend.dropAgent("m-1");
       },
       0, closed},
  };
  for (const auto& c : cases) {
    connections = 0;
    Error why = attemptWith(c.fault, options());
    EXPECT_EQ(why.message(), c.why) << c.name;
    if (c.closeCode != 0) {
      for (int i = 0; i < 200 && backend.connectedAgents() > 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(backend.lastAgentCloseCode(), c.closeCode) << c.name;
    }
  }
}

// A clock that jumps to every wake-up at once and lets the test act after
// each sleep; the loop ends when onSleep returns false.
struct ScriptedClock {
  std::atomic<BackendClock::Clock::rep> ticks{std::chrono::nanoseconds(1000h).count()};
  std::vector<Duration> sleeps;
  std::function<bool(std::size_t)> onSleep;

  BackendClock::Clock::time_point now() const { return BackendClock::Clock::time_point(Duration(ticks.load())); }
  void advance(Duration d) { ticks += d.count(); }
  BackendClock clock() {
    BackendClock c;
    c.Now = [this] { return now(); };
    c.SleepUntil = [this](BackendClock::Clock::time_point when) -> boost::asio::awaitable<bool> {
      sleeps.push_back(when - now());
      if (when > now()) ticks = when.time_since_epoch().count();
      co_return onSleep(sleeps.size() - 1);
    };
    return c;
  }
};

TEST_F(RelayTest, UnansweredPingClosesWith1008) {
  RelayOptions o = options();
  o.PingInterval = 50ms;
  o.PongLimit = 200ms;

  // Answered pings keep the connection: it lasts until the backend drops it.
  std::atomic<std::size_t> agentsMidway{0};
  Error dropped = attemptWith(
      [&] {
        std::this_thread::sleep_for(600ms);
        agentsMidway = backend.connectedAgents();
        backend.dropAgent("m-1");
      },
      o);
  EXPECT_EQ(dropped.message(), "connection closed");
  EXPECT_EQ(agentsMidway, 1u);

  // A backend that stops answering: one attempt of the loop, whose lines
  // name the agent's reason for closing, not the cancelled read it causes.
  backend.deafenAgents(true);
  connections = 0;
  lines.clear();
  ScriptedClock clock;
  clock.onSleep = [](std::size_t) { return false; };
  o.Clock = clock.clock();
  o.Random = [](std::uint64_t) -> std::uint64_t { return 0; };
  runIo(relayLoop(configFor(backend.baseURL()), "", o), 30s);
  auto frames = clientFrames(backend.agentBytes());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().first, 0x9);  // a ping
  EXPECT_EQ(frames.back().first, 0x8);   // then the close
  EXPECT_EQ(frames.back().second, std::string("\x03\xf0", 2) + "ping timeout");  // 1008
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/agent/ws";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[relay] connected to " + url + "\n",
                       "ws read: ping timeout\n",
                       "[relay] disconnected after 0s: ping timeout (retry in 2s)\n",
                   }));
}

TEST_F(RelayTest, DelaysGrowRefusalWaitsTheLongestAndALongConnectionStartsOver) {
  // What the backend does on each attempt: refuse with a status, or (0)
  // accept, after which the test holds the connection for five minutes of
  // clock time and then drops it.
  const std::vector<int> attempts = {500, 500, 500, 500, 500, 500, 500, 401, 500, 0, 500};
  const std::vector<Duration> delays = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 2s, 4s};
  ScriptedClock clock;
  clock.onSleep = [&](std::size_t i) {
    if (i + 1 >= attempts.size()) return false;
    backend.refuseWebSocket("/agent/ws", attempts[i + 1]);
    return true;
  };
  std::vector<std::uint64_t> bounds;
  RelayOptions o = options();
  o.Clock = clock.clock();
  o.Random = [&](std::uint64_t bound) {
    bounds.push_back(bound);
    return bound - 1;  // the largest extra there is
  };
  backend.refuseWebSocket("/agent/ws", attempts[0]);

  std::thread holder([&] {
    // As in attemptWith: the drop must wait for the backend's end of the link.
    for (int i = 0; i < 3000 && (connections == 0 || backend.connectedAgents() == 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    clock.advance(5min);
    backend.dropAgent("m-1");
  });
  runIo(relayLoop(configFor(backend.baseURL()), "", o), 60s);
  holder.join();

  ASSERT_EQ(clock.sleeps.size(), delays.size());
  ASSERT_EQ(bounds.size(), delays.size());
  for (std::size_t i = 0; i < delays.size(); ++i) {
    auto half = static_cast<std::uint64_t>(std::chrono::nanoseconds(delays[i]).count() / 2);
    EXPECT_EQ(bounds[i], half) << i;
    EXPECT_EQ(clock.sleeps[i], delays[i] + std::chrono::nanoseconds(half - 1)) << i;
  }
  const std::string failed = "[relay] disconnected after 0s: dial: bad handshake: HTTP status 500 (retry in ";
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/agent/ws";
  EXPECT_EQ(relayLines(), (std::vector<std::string>{
                              failed + "2s)\n",
                              failed + "4s)\n",
                              failed + "8s)\n",
                              failed + "16s)\n",
                              failed + "32s)\n",
                              failed + "1m0s)\n",
                              failed + "1m0s)\n",
                              "[relay] agent token rejected \u2014 run `tarnwick login` again \u2014 retrying every "
                              "1m0s until re-paired\n",
                              failed + "1m0s)\n",
                              "[relay] connected to " + url + "\n",
                              "[relay] disconnected after 5m0s: connection closed (retry in 2s)\n",
                              failed + "4s)\n",
                          }));
}

TEST_F(RelayTest, AnAttemptThatThrowsIsLoggedAndTheLoopGoesOn) {
  // Nothing a backend sends makes an attempt throw: every fault of the link
  // becomes an error value. So the fault is planted in the log sink, which
  // the attempt calls once it is connected; the exception then leaves the
  // attempt with its connection open.
  logger::setSinkForTesting([this](std::string_view line) {
    lines.emplace_back(line.substr(20));
    if (lines.back().starts_with("[relay] connected to ") && ++connections == 1) {
      throw std::runtime_error("planted fault");
    }
  });
  ScriptedClock clock;
  clock.onSleep = [&](std::size_t i) {
    backend.refuseWebSocket("/agent/ws", 500);  // the next attempt fails quickly
    return i == 0;
  };
  RelayOptions o = options();
  o.Clock = clock.clock();
  o.Random = [](std::uint64_t) -> std::uint64_t { return 0; };
  EXPECT_NO_THROW(runIo(relayLoop(configFor(backend.baseURL()), "", o), 30s));

  EXPECT_EQ(backend.requestsTo("/agent/ws").size(), 2u);
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{2s, 4s}));  // the usual delays
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/agent/ws";
  EXPECT_EQ(relayLines(), (std::vector<std::string>{
                              "[relay] connected to " + url + "\n",
                              "[relay] disconnected after 0s: attempt failed: planted fault (retry in 2s)\n",
                              "[relay] disconnected after 0s: dial: bad handshake: HTTP status 500 (retry in 4s)\n",
                          }));
}

TEST(RelayLinksOffered, OnlyWholeNumbersOfAtLeastTwoOfferSpares) {
  struct Case {
    std::string value;
    std::size_t links;
  } cases[] = {
      {"", 1},   {"0", 1},  {"1", 1},         {"abc", 1},        {"-3", 1},           {"2x", 1},
      {"2.5", 1}, {"2", 2},  {" 8 ", 8},      {"08", 8},         {"64", kRelayMostLinks},
      {"65", kRelayMostLinks},                 {"99999999999999999999999", kRelayMostLinks},
  };
  for (const auto& c : cases) EXPECT_EQ(relayLinksOffered(c.value), c.links) << '"' << c.value << '"';
}

// The loop under a backend's offer of links. The test acts from a thread of
// its own while the loop runs; each step waits for the agent's answer to
// the previous one. The loop ends at its first back-off sleep.
class RelayLinksTest : public RelayTest {
 protected:
  ScriptedClock clock;
  RelayOptions loopOptions() {
    RelayOptions o = options();
    o.Clock = clock.clock();
    o.Random = [](std::uint64_t) -> std::uint64_t { return 0; };
    // The gaps between spares go on; the first back-off ends the loop.
    clock.onSleep = [this](std::size_t i) { return clock.sleeps[i] < kRelayFirstDelay; };
    return o;
  }

  void runLoop(const std::function<void()>& actor) {
    std::thread acting(actor);
    runIo(relayLoop(configFor(backend.baseURL()), "", loopOptions()), 60s);
    acting.join();
  }
  bool waitForAgentCount(std::size_t count) {
    for (int i = 0; i < 1000 && backend.connectedAgents() != count; ++i) std::this_thread::sleep_for(10ms);
    return backend.connectedAgents() == count;
  }
  bool waitForRelayLines(int count) {
    for (int i = 0; i < 1000 && relayCount < count; ++i) std::this_thread::sleep_for(10ms);
    return relayCount >= count;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(backend.port()) + "/agent/ws"; }
};

TEST_F(RelayLinksTest, WithoutAnOfferOneLinkServesEveryMessageAsBefore) {
  for (std::string offer : {"", "1", "many"}) {
    SCOPED_TRACE(offer);
    backend.offerAgentLinks(offer);
    clock.sleeps.clear();
    lines.clear();
    relayCount = 0;
    const std::size_t dialsBefore = backend.requestsTo("/agent/ws").size();
    runLoop([&] {
      ASSERT_TRUE(waitForRelayLines(1));
      ASSERT_TRUE(backend.waitForAgents(1, 10s));
      EXPECT_TRUE(backend.sendMessageToAgent("m-1", "first"));
      EXPECT_TRUE(backend.sendMessageToAgent("m-1", "second"));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(backend.requestsTo("/agent/ws").size(), dialsBefore + 1);
      backend.dropAgent("m-1");
    });
    EXPECT_EQ(clock.sleeps, (std::vector<Duration>{2s}));
    EXPECT_EQ(relayLines(), (std::vector<std::string>{
                                "[relay] connected to " + url() + "\n",
                                "[relay] disconnected after 0s: connection closed (retry in 2s)\n",
                            }));
    for (int i = 0; i < 200 && backend.connectedAgents() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(RelayLinksTest, AnOfferKeepsOneSpareBesideTheLinksInUseUpToTheOffer) {
  backend.offerAgentLinks("3");
  runLoop([&] {
    // Nothing is dialled beside an idle link.
    ASSERT_TRUE(backend.waitForAgents(1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.requestsTo("/agent/ws").size(), 1u);
    // Each link's first message brings the next, up to three.
    for (std::size_t taken = 1; taken <= 3; ++taken) {
      ASSERT_TRUE(backend.sendMessageToAgent("m-1", "take"));
      if (taken < 3) {
        ASSERT_TRUE(backend.waitForAgents(taken + 1, 10s));
      }
    }
    ASSERT_TRUE(waitForRelayLines(4));  // the three connections, and all in use
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.requestsTo("/agent/ws").size(), 3u);
    EXPECT_EQ(backend.connectedAgents(), 3u);
    // A link in use that ends leaves room for the next spare. (The backend
    // notes a new link on its own thread, possibly after the agent logged
    // it: the test waits for both before it drops the newest.)
    backend.dropAgent("m-1", true);
    ASSERT_TRUE(backend.waitForRequests("/agent/ws", 4, 10s));
    ASSERT_TRUE(waitForRelayLines(6));
    ASSERT_TRUE(waitForAgentCount(3));
    // The spare ending is an ordinary disconnection: a delay, then a dial.
    backend.dropAgent("m-1");
  });
  EXPECT_EQ(backend.requestsTo("/agent/ws").size(), 4u);
  // Spares dialled at once keep their gap; the lost spare waits the first
  // delay, as a link a client took counts as a good connection.
  EXPECT_EQ(clock.sleeps, (std::vector<Duration>{1s, 1s, 1s, 2s}));
  EXPECT_EQ(relayLines(), (std::vector<std::string>{
                              "[relay] connected to " + url() + "\n",
                              "[relay] spare link connected to " + url() + " (1 in use)\n",
                              "[relay] spare link connected to " + url() + " (2 in use)\n",
                              "[relay] all 3 links in use; the next is dialled when one ends\n",
                              "[relay] link in use closed after 2s: connection closed\n",
                              "[relay] spare link connected to " + url() + " (2 in use)\n",
                              "[relay] disconnected after 0s: connection closed (retry in 2s)\n",
                          }));
  // The two links still in use run on without the loop until they end.
  EXPECT_TRUE(waitForAgentCount(2));
  backend.dropAgent("m-1");
  EXPECT_TRUE(waitForAgentCount(1));
  backend.dropAgent("m-1");
  runIoUntil([&] { return relayCount >= 9; }, 10s);
  EXPECT_TRUE(lines.back().starts_with("[relay] link in use closed after ")) << lines.back();
}

TEST(RelayRandom, DrawsStayBelowTheBoundAndVary) {
  RandomSource random = processRandomSource();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t v = random(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(random(1), 0u);
}

}  // namespace
}  // namespace tarnwick::testing
