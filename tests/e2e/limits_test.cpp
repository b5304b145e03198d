// What keeps one peer from holding the agent: input for a program that does
// not read, unauthenticated peers (message size, time, number) and peers
// that vanish without a word.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "commands/serve.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A plain HTTP client on one loopback connection, driven synchronously with
// a time limit on every wait.
class PlainHttpClient {
 public:
  explicit PlainHttpClient(std::uint16_t port) : stream_(context_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(stream_.socket(), asio::buffer(bytes)); }
  // The next answer whole; nothing when the connection ended or the time ran out first.
  std::optional<http::response<http::string_body>> answer(std::chrono::milliseconds timeout = 5s) {
    http::response<http::string_body> response;
    boost::system::error_code result = asio::error::timed_out;
    stream_.expires_after(timeout);
    http::async_read(stream_, buffer_, response, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    run();
    if (result) return std::nullopt;
    return response;
  }
  // Whether the agent closes the connection within the time (anything it
  // sends meanwhile is discarded).
  bool closedWithin(std::chrono::milliseconds timeout) {
    stream_.expires_after(timeout);
    boost::system::error_code result;
    char discard[4096];
    std::function<void(boost::system::error_code, std::size_t)> onRead = [&](boost::system::error_code ec,
                                                                              std::size_t) {
      if (ec) {
        result = ec;
        return;
      }
      stream_.async_read_some(asio::buffer(discard), onRead);
    };
    stream_.async_read_some(asio::buffer(discard), onRead);
    run();
    return result == asio::error::eof || result == asio::error::connection_reset;
  }

 private:
  void run() {
    context_.restart();
    context_.run();
  }
  asio::io_context context_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

AgentOptions withLimits(std::string limits) { return AgentOptions().env(kServeLimitsVariable, std::move(limits)); }

// A program that never reads its input, on a terminal that neither echoes
// nor discards it (so the terminal's buffer fills up and stays full). It
// prints "ready" once the terminal is set.
std::string writeSleeper(const TempDir& dir) {
  std::string path = (dir / "sleeper.sh").string();
  writeFileForTest(path, "#!/bin/sh\nstty raw -echo\necho ready\nexec sleep 100000\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::size_t countOf(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Limits, InputForAProgramThatDoesNotReadNeverStallsTheConnection) {
  TempDir dir;
  std::string sleeper = writeSleeper(dir);
  AgentProcess agent;
  auto typist = mustAuthenticate(agent);
  auto id = mustOpen(*typist, sleeper);
  ASSERT_TRUE(typist->waitForOutput(id, "ready", 10s));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(typist->sendInput(id, chunk)) << i;  // 1 MiB
  // The connection still reads and answers while the input waits.
  expectPongNext(*typist);
  // So does a second client typing into the same session.
  auto second = mustAuthenticate(agent);
  ASSERT_TRUE(second->sendInput(id, chunk));
  expectPongNext(*second);
  // A client that goes away is noticed (and its session detached).
  typist->drop();
  EXPECT_TRUE(agent.waitForLog("ws read: ", 10s)) << agent.log();

  // The session's backlog is bounded: the client whose input overflows it
  // is disconnected with 1008; the agent serves on.
  for (int i = 0; i < 32 && !second->ended(); ++i) {
    if (!second->sendInput(id, chunk)) break;  // the agent may close while it is sent
  }
  EXPECT_TRUE(second->waitForEnd(10s));
  EXPECT_EQ(second->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation)) << second->endReason();
  EXPECT_TRUE(agent.waitForLog("ws read: session " + std::to_string(id) + ": input backlog full", 5s)) << agent.log();
  auto third = mustAuthenticate(agent);
  auto shell = mustOpen(*third);
  ASSERT_TRUE(third->sendInput(shell, "echo fine$((2+2))\n"));
  EXPECT_TRUE(third->waitForOutput(shell, "fine4", 10s));
  // The sleeping session still exists and can be resumed.
  ASSERT_TRUE(third->send(kTypeAttach, AttachPayload{id, 0}));
  EXPECT_TRUE(third->expectType(kTypeSessionOpened));
}

// Large messages with an unknown type, which the error reply quotes: before
// authentication they are refused outright, after it the reply quotes only a
// prefix. Clients that stop reading hold no large replies, and the memory of
// the burst goes back to the system.
TEST(Limits, UnknownTypesOfAMebibyteCostLittleMemory) {
  constexpr int kClients = 20;
  AgentProcess agent;
  const std::string prefix = R"({"type":")";
  const std::string message = prefix + std::string(kMaxMessageBytes - prefix.size() - 2, '<') + "\"}";
  ASSERT_EQ(message.size(), kMaxMessageBytes);
  const std::size_t baseline = agent.residentBytes();

  std::vector<std::unique_ptr<WsTestClient>> strangers, members;
  for (int i = 0; i < kClients; ++i) {
    strangers.push_back(mustConnect(agent));
    (void)strangers.back()->sendText(message);  // the agent may close while it is sent
  }
  for (int i = 0; i < kClients; ++i) {
    members.push_back(mustAuthenticate(agent));
    ASSERT_TRUE(members.back()->sendText(message));
  }
  // Every message has been handled once a later one on each connection is.
  auto probe = mustAuthenticate(agent);
  expectPongNext(*probe);
  std::this_thread::sleep_for(500ms);
  const std::size_t during = agent.residentBytes();

  // Before authentication: too big (64 KiB at most).
  EXPECT_TRUE(strangers.front()->waitForEnd(5s));
  EXPECT_EQ(strangers.front()->peerCloseStatus(), std::optional<std::uint16_t>(kCloseTooBig));
  // After it: a short reply naming the start of the type.
  expectError(*members.front(),
              "unsupported message type \"" + std::string(64, '<') + "\"... (agent may need updating)");
  EXPECT_LT(members.front()->lastText().size(), 600u) << members.front()->lastText().size();

  strangers.clear();
  members.clear();
  probe.reset();
  std::this_thread::sleep_for(2500ms);
  const std::size_t after = agent.residentBytes();
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps freed memory resident
  EXPECT_LT(during, baseline + (16u << 20)) << "baseline " << baseline;
  EXPECT_LT(after, baseline + (8u << 20)) << "baseline " << baseline << ", during " << during;
#else
  (void)baseline;
  (void)during;
  (void)after;
#endif
  auto client = mustAuthenticate(agent);
  expectPongNext(*client);
}

TEST(Limits, UnauthenticatedConnectionsHaveASmallMessageLimitAndATimeLimit) {
  AgentProcess agent(withLimits("auth=1500ms"));
  // Up to 64 KiB before authentication; one byte more closes with 1009.
  auto small = mustConnect(agent);
  ASSERT_TRUE(small->sendText(std::string(kPreAuthMessageBytes, 'x')));
  expectError(*small, "bad json");
  (void)small->sendText(std::string(kPreAuthMessageBytes + 1, 'x'));
  EXPECT_TRUE(small->waitForEnd(5s));
  EXPECT_EQ(small->peerCloseStatus(), std::optional<std::uint16_t>(kCloseTooBig));

  // A connection that does not authenticate is closed at the time limit,
  // whatever else it sends; one that authenticated in time stays.
  auto started = std::chrono::steady_clock::now();
  auto idle = mustConnect(agent);
  auto chatty = mustConnect(agent);
  auto member = mustAuthenticate(agent);
  bool chattyEnded = false;
  while (std::chrono::steady_clock::now() - started < 5s) {
    if (!chatty->send(kTypePing) || !chatty->expectType(kTypePong, 2s)) {
      chattyEnded = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto chattyTime = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(chattyEnded);
  EXPECT_GT(chattyTime, 1200ms);
  EXPECT_LT(chattyTime, 4s);
  EXPECT_TRUE(idle->waitForEnd(1s));
  EXPECT_TRUE(agent.waitForLog("ws read: not authenticated within 1.5s", 5s)) << agent.log();
  expectPongNext(*member);
}

TEST(Limits, ExcessUnauthenticatedConnectionsAreRefusedAndLoggedOncePerBurst) {
  constexpr int kPending = 4;
  AgentProcess agent(withLimits("pending=" + std::to_string(kPending)));
  std::vector<std::unique_ptr<WsTestClient>> pending;
  for (int i = 0; i < kPending; ++i) pending.push_back(mustConnect(agent));
  expectPongNext(*pending.back());  // unauthenticated and served
  // Further connections are closed as soon as they are accepted.
  for (int i = 0; i < 5; ++i) {
    auto refused = WsTestClient::connect(agent.port(), ClientOptions());
    EXPECT_FALSE(refused) << "connection " << i << " was accepted";
  }
  EXPECT_EQ(rawExchange(agent.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2s), "");
  ASSERT_TRUE(agent.waitForLog("refusing new ones", 5s)) << agent.log();
  const std::string refusal = std::to_string(kPending) + " connections have not authenticated yet; refusing new ones";
  EXPECT_EQ(countOf(agent.log(), refusal), 1u) << agent.log();

  // An authenticated connection no longer counts, nor does one that ended.
  ASSERT_TRUE(pending[0]->authenticate(agent.secret()));
  auto admitted = mustConnect(agent);
  expectPongNext(*admitted);
  EXPECT_FALSE(WsTestClient::connect(agent.port(), ClientOptions()));
  pending[1]->drop();
  pending[1].reset();
  std::unique_ptr<WsTestClient> next;
  for (int attempt = 0; attempt < 50 && !next; ++attempt) {  // until the agent has noticed the drop
    auto connected = WsTestClient::connect(agent.port(), ClientOptions());
    if (connected) next = std::move(*connected);
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(next);
  expectPongNext(*next);
  // Still the same burst: no second line.
  EXPECT_FALSE(WsTestClient::connect(agent.port(), ClientOptions()));
  EXPECT_EQ(countOf(agent.log(), refusal), 1u) << agent.log();
}

// A plain HTTP connection holds a pending place only while it is owed an
// answer, and for no longer than the time an answer's write may take: idle
// kept-alive clients, and clients that pipeline requests and never read the
// answers, do not keep a WebSocket client from authenticating.
TEST(Limits, PlainHttpClientsDoNotLockOutAuthentication) {
  constexpr int kPending = 3;
  AgentProcess agent(AgentOptions().args({"--web"}).env(kServeLimitsVariable, "pending=3,write=1s"));
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<std::unique_ptr<PlainHttpClient>> idle;
  const auto idleSince = std::chrono::steady_clock::now();
  for (int i = 0; i < kPending; ++i) {
    idle.push_back(std::make_unique<PlainHttpClient>(agent.port()));
    idle.back()->send(get);
    auto answer = idle.back()->answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->keep_alive()) << i;
  }
  auto member = mustAuthenticate(agent);
  // Idle kept-alive connections are held to the pending limit too: one more
  // gets its answer, and then the connection is closed.
  PlainHttpClient extra(agent.port());
  extra.send(get);
  auto closing = extra.answer();
  ASSERT_TRUE(closing);
  EXPECT_FALSE(closing->keep_alive());
  EXPECT_TRUE(extra.closedWithin(2s));
  // An idle connection's next request is answered on the same connection.
  idle[0]->send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  auto again = idle[0]->answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "tarnwick-agent \u2014 websocket endpoint at /again\n");
  // An idle connection is closed after a short wait for its next request
  // (shorter than the wait for a first request's headers, 10 seconds).
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idleSince);
  EXPECT_TRUE(idle[1]->closedWithin(std::max(8000ms - waited, 100ms))) << "after " << waited.count() << " ms";
  idle.clear();  // (so that the connections below are kept alive)
  std::this_thread::sleep_for(200ms);

  // Each asks for the page's script (half a mebibyte) a hundred times, more
  // than the socket buffers hold, and reads nothing.
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<PlainHttpClient>> greedy;
  for (int i = 0; i < kPending; ++i) {
    greedy.push_back(std::make_unique<PlainHttpClient>(agent.port()));
    greedy.back()->send(pipelined);
  }
  // The first answer keeps the connection, so it is not closed for any reason but the write limit.
  auto first = greedy.front()->answer();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keep_alive());
  // Owed answers, they hold every pending place until their write limit.
  std::unique_ptr<WsTestClient> late;
  for (int attempt = 0; attempt < 50 && !late; ++attempt) {
    auto connected = WsTestClient::connect(agent.port(), ClientOptions());
    if (connected) late = std::move(*connected);
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(late) << "no place came free";
  EXPECT_TRUE(late->authenticate(agent.secret()));
  for (auto& client : greedy) EXPECT_TRUE(client->closedWithin(5s));
  expectPongNext(*member);
}

TEST(Limits, PeerThatStopsAnsweringPingsIsDropped) {
  TempDir dir;
  std::string sleeper = writeSleeper(dir);
  AgentProcess agent(withLimits("ping=300ms"));
  auto listening = mustAuthenticate(agent);  // reads, so it answers pings
  auto silent = mustAuthenticate(agent);     // reads nothing from here on
  auto id = mustOpen(*silent, sleeper);
  ASSERT_TRUE(silent->waitForOutput(id, "ready", 10s));
  // The listening client stays connected through several ping periods.
  EXPECT_FALSE(listening->waitForEnd(2500ms)) << listening->endReason();
  // The log names why the agent dropped the silent one, not what the drop
  // did to its pending read.
  EXPECT_TRUE(agent.waitForLog("ws read: ping timeout\n", 1s)) << agent.log();
  EXPECT_EQ(countOf(agent.log(), "ws read: "), 1u) << agent.log();
  EXPECT_TRUE(silent->waitForEnd(1s));
  expectPongNext(*listening);
  // The dropped client's session was detached, not closed: it can be resumed.
  ASSERT_TRUE(listening->send(kTypeAttach, AttachPayload{id, 0}));
  EXPECT_TRUE(listening->expectType(kTypeSessionOpened));
}

}  // namespace
}  // namespace tarnwick::testing
