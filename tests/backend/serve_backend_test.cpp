// A logged-in agent (the real executable) against the fake backend: the
// banner, the heartbeat at start, and a bell in a shell session reaching
// the backend as exactly one push.
#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "common/agent_process.hpp"
#include "common/fake_backend.hpp"
#include "common/ws_client.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

Bytes issuedSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return secret;
}

TEST(ServeWithBackend, BannerHeartbeatAndOneBellPush) {
  FakeBackend backend;
  backend.reply("/machines/m-1/heartbeat", FakeReply::json(200, ""));
  backend.reply("/notifications/push", FakeReply::json(200, ""));
  AgentProcess agent(AgentOptions().file("tarnwick/agent.json", loggedInConfig(backend.baseURL())));
  EXPECT_NE(agent.log().find("\u2502 machine id: m-1\n\u2502 relay: connecting to backend (used for cellular reach)\n"),
            std::string::npos)
      << agent.log();

  // The first beat goes out at once.
  ASSERT_TRUE(backend.waitForRequests("/machines/m-1/heartbeat", 1, 5s)) << agent.log();
  auto beat = backend.requestsTo("/machines/m-1/heartbeat").front();
  EXPECT_EQ(beat.header("Authorization"), "Bearer agent-token");

  auto client = WsTestClient::connect(agent.port());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->authenticate(issuedSecret()));
  auto id = (*client)->openSession(80, 24, "/bin/sh");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE((*client)->sendInput(*id, "printf 'ring\\a\\a\\a'; echo; echo done-$((40+2))\n"));
  ASSERT_TRUE((*client)->waitForOutput(*id, "done-42", 10s));
  ASSERT_TRUE(backend.waitForRequests("/notifications/push", 1, 5s));
  // A second bell within 30 seconds of the first is not pushed.
  ASSERT_TRUE((*client)->sendInput(*id, "printf '\\a'; echo again-$((40+3))\n"));
  ASSERT_TRUE((*client)->waitForOutput(*id, "again-43", 10s));
  std::this_thread::sleep_for(500ms);
  auto pushes = backend.requestsTo("/notifications/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Body, R"({"machineId":"m-1","sessionName":""})");
  EXPECT_EQ(pushes[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(agent.log().find("[bell]"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.log().find("[heartbeat]"), std::string::npos) << agent.log();
}

TEST(ServeWithBackend, RefusedTokenIsLoggedAndServingGoesOn) {
  FakeBackend backend;
  backend.reply("/machines/m-1/heartbeat", FakeReply::json(401, ""));
  backend.reply("/notifications/push", FakeReply::json(401, ""));
  AgentProcess agent(AgentOptions().file("tarnwick/agent.json", loggedInConfig(backend.baseURL())));
  ASSERT_TRUE(agent.waitForLog("[heartbeat] token rejected (401) \u2014 run `tarnwick login` again\n", 5s))
      << agent.log();
  auto client = WsTestClient::connect(agent.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->authenticate(issuedSecret()));
  auto id = (*client)->openSession(80, 24, "/bin/sh");
  ASSERT_TRUE(id);
  ASSERT_TRUE((*client)->sendInput(*id, "printf '\\a'; echo ok-$((1+1))\n"));
  ASSERT_TRUE((*client)->waitForOutput(*id, "ok-2", 10s));
  EXPECT_TRUE(agent.waitForLog("[bell] push HTTP 401\n", 5s)) << agent.log();
}

TEST(ServeWithBackend, LegacyModeNeverTalksToTheBackend) {
  FakeBackend backend;
  // Tokens but no pairing secret: legacy mode.
  AgentProcess agent(AgentOptions().file(
      "tarnwick/agent.json",
      R"({"backendUrl":")" + backend.baseURL() + R"(","machineId":"m-1","agentToken":"t","pairingSecret":""})"));
  auto client = WsTestClient::connect(agent.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->authenticate(agent.secret()));
  auto id = (*client)->openSession(80, 24, "/bin/sh");
  ASSERT_TRUE(id);
  ASSERT_TRUE((*client)->sendInput(*id, "printf '\\a'; echo ok-$((1+1))\n"));
  ASSERT_TRUE((*client)->waitForOutput(*id, "ok-2", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace tarnwick::testing
