// A logged-in agent (the real executable) reached only through the fake
// backend's relay: the dial's URL and headers, a phone-like client through
// "/client/ws/ID" that must authenticate even on an insecure agent, the
// 1 MiB message limit, and sessions that survive ten forced relay drops in
// the middle of heavy output with nothing lost or duplicated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_support.hpp"
#include "common/agent_process.hpp"
#include "common/fake_backend.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "support/format.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

Bytes issuedSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}

// The agent retries after 100 ms instead of seconds, so drops cost little.
AgentOptions relayAgent(const FakeBackend& backend, std::vector<std::string> args = {}) {
  return AgentOptions()
      .args(std::move(args))
      .env("TARNWICK_SERVE_LIMITS", "retry=100ms")
      .file("tarnwick/agent.json", loggedInConfig(backend.baseURL()));
}

// A phone reaching machine m-1 through the backend, retrying while the
// backend answers 502 (no agent connected yet).
std::unique_ptr<WsTestClient> phone(const FakeBackend& backend, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    auto client = WsTestClient::connect(backend.port(), ClientOptions().path("/client/ws/m-1"), &status);
    if (client) return std::move(*client);
    if (status != 502 || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "phone: " << client.error().message() << " (HTTP " << status << ")";
      return nullptr;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST(RelayEndToEnd, DialHeadersAndAPhoneThatMustAuthenticateOnAnInsecureAgent) {
  FakeBackend backend;
  AgentProcess agent(relayAgent(backend, {"--insecure"}));
  EXPECT_NE(agent.log().find("\u2502 auth: DISABLED (--insecure)\n"), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find("\u2502 relay: connecting to backend (used for cellular reach)\n"), std::string::npos)
      << agent.log();
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend.port()) + "/agent/ws";
  ASSERT_TRUE(agent.waitForLog("[relay] connected to " + url + "\n", 10s)) << agent.log();

  auto dials = backend.requestsTo("/agent/ws");
  ASSERT_FALSE(dials.empty());
  EXPECT_EQ(dials[0].Method, "GET");
  EXPECT_EQ(dials[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(dials[0].header("X-Machine-ID"), "m-1");
  EXPECT_FALSE(dials[0].hasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(dials[0].hasHeader("Sec-WebSocket-Extensions"));

  auto client = phone(backend);
  ASSERT_TRUE(client);
  // The relay never starts authenticated, whatever --insecure says.
  ASSERT_TRUE(client->send(kTypeOpenSession, OpenSessionPayload{80, 24, std::nullopt, "/bin/sh"}));
  auto refused = client->expect<ServerErrorPayload>(kTypeError);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Message, "not authenticated");
  // A wrong proof is refused too, and ends this relay connection.
  ASSERT_FALSE(client->authenticate(Bytes(32, 0x55)));
  EXPECT_TRUE(client->waitForEnd(5s));

  client = phone(backend);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->authenticate(issuedSecret()));
  auto id = client->openSession(80, 24, "/bin/sh");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(client->sendInput(*id, "echo relayed-$((6*7))\n"));
  EXPECT_TRUE(client->waitForOutput(*id, "relayed-42", 10s)) << client->output(*id).Data;

  // Messages up to 1 MiB pass; one byte more closes the relay with 1009,
  // and the agent comes back.
  std::size_t agentsBefore = backend.requestsTo("/agent/ws").size();
  ASSERT_TRUE(client->sendBinary(Bytes(kMaxMessageBytes, 0)));
  ASSERT_TRUE(client->send(kTypePing));
  EXPECT_TRUE(client->expectType(kTypePong));
  ASSERT_TRUE(client->sendBinary(Bytes(kMaxMessageBytes + 1, 0)));
  EXPECT_TRUE(client->waitForEnd(5s));
  ASSERT_TRUE(backend.waitForRequests("/agent/ws", agentsBefore + 1, 5s)) << agent.log();
  EXPECT_EQ(backend.lastAgentCloseCode(), kCloseTooBig);
  // One line for the refused proof, one for the oversized message, each
  // naming why the agent closed the connection.
  std::string log = agent.log();
  EXPECT_NE(log.find("[relay] disconnected after 0s: authentication failed (retry in 100ms)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ws read: message larger than 1048576 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[relay] disconnected after 0s: message larger than 1048576 bytes (retry in 100ms)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("connection closed"), std::string::npos) << log;
}

// The numbers a run of `seq` printed, from a terminal's output.
std::vector<long> numberLines(const std::string& output) {
  std::vector<long> numbers;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(std::stol(line));
    at = end + 1;
  }
  return numbers;
}

TEST(RelayEndToEnd, SessionSurvivesTenRelayDropsDuringOutput) {
  FakeBackend backend;
  AgentProcess agent(relayAgent(backend));
  auto client = phone(backend);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->authenticate(issuedSecret()));
  // 400 batches of 1000 numbers, paced so the replay buffer holds far more
  // than what arrives during one reconnection; the program lingers a little
  // so the session is still there for the last re-attach.
  constexpr long kBatches = 400, kLast = kBatches * 1000;
  TempDir folder;
  const auto script = folder.path() / "count.sh";
  std::ofstream(script) << "#!/bin/sh\nfor i in $(seq 1 " << kBatches
                        << "); do seq $((i*1000-999)) $((i*1000)); sleep 0.02; done\necho END-$((1+1))\nsleep 5\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto id = client->openSession(80, 24, script.string());
  ASSERT_TRUE(id) << id.error().message();

  std::string received;
  std::vector<std::uint32_t> seqs;
  auto collect = [&] {
    received += client->output(*id).Data;
    auto& s = client->output(*id).Seqs;
    seqs.insert(seqs.end(), s.begin(), s.end());
  };
  for (int drop = 1; drop <= 10; ++drop) {
    // Let some output through, then cut the relay under it.
    std::string mark = "\n" + std::to_string(drop * 30000) + "\r\n";
    ASSERT_TRUE(client->waitForOutput(*id, mark, 20s)) << "drop " << drop;
    ASSERT_TRUE(backend.dropAgent("m-1"));
    EXPECT_TRUE(client->waitForEnd(5s));
    collect();
    ASSERT_FALSE(seqs.empty());
    client = phone(backend);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->authenticate(issuedSecret()));
    ASSERT_TRUE(client->send(kTypeAttach, AttachPayload{*id, seqs.back()}));
    auto opened = client->expect<SessionOpenedPayload>(kTypeSessionOpened);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->SessionID, *id);
  }
  ASSERT_TRUE(client->waitForOutput(*id, "END-2", 60s));
  collect();

  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "chunk " << i;
  auto numbers = numberLines(received);
  for (long i = 0; i < kLast; ++i) {
    ASSERT_LT(static_cast<std::size_t>(i), numbers.size());
    if (numbers[static_cast<std::size_t>(i)] != i + 1) {
      auto at = received.find("\n" + std::to_string(i) + "\r\n");
      FAIL() << "after " << i << ": " << quote(received.substr(at == std::string::npos ? 0 : at, 200));
    }
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLast));
  EXPECT_GE(backend.requestsTo("/agent/ws").size(), 11u);
}

}  // namespace
}  // namespace tarnwick::testing
