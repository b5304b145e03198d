// The real hub with the real agent and attach client: an account made with
// "user add", a machine paired through "tarnwick login" and the approval
// API, "tarnwick serve" linked to the hub, and "tarnwick attach" through it.
#include <gtest/gtest.h>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

TEST(HubEndToEnd, LoginServeListAttachLeave) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "correct horse"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string token = signIn(hub, "alice", "correct horse");
  ASSERT_FALSE(token.empty());

  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
  EXPECT_NE(login.Stdout.find("Logged in as \"office\""), std::string::npos) << login.Stdout;

  // The agent links to the hub and shows up online.
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  const boost::json::value machine = onlineMachine(hub, token);
  EXPECT_EQ(jsonText(machine, "name"), "office");
  EXPECT_TRUE(machine.as_object().at("online").as_bool());
  EXPECT_EQ(jsonText(machine, "pairingSecret").size(), 44u);

  // attach, from the same installation, through the hub's client relay.
  ScopedEnv env({{"APPDATA", appData.path().string()}});
  AttachRun attach({"office"});
  ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output();
  attach.terminal().type("echo hub-$((6*7))\r");
  ASSERT_TRUE(attach.terminal().waitFor("hub-42", 10s)) << attach.terminal().output();
  attach.terminal().type("\r~.");
  EXPECT_EQ(attach.status(), 0) << attach.terminal().output();
}

TEST(HubEndToEnd, RefusalsOfTheRelayAndTheAgentRoutes) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "pw-alice"));
  ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "pw-bob"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string alice = signIn(hub, "alice", "pw-alice");
  const std::string bob = signIn(hub, "bob", "pw-bob");
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), alice, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stderr;
  auto list = hubRequest("GET", hub.baseURL() + "/machines", "", alice);
  const std::string id = jsonText(list.Body.as_object().at("machines").as_array().at(0), "id");

  auto client = net::newHttpClient(std::chrono::seconds(10));
  auto dial = [&](const std::string& path, const std::string& bearer) {
    net::HeaderList headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    std::string url = hub.baseURL() + path;
    url.replace(0, 4, "ws");
    return runToEnd(client->dialWebSocket(url, std::move(headers))).HTTPStatus;
  };
  // No agent linked yet: offline for its owner, another account's machine
  // for bob, and no account at all without a token.
  EXPECT_EQ(dial("/client/ws/" + id, alice), 502);
  EXPECT_EQ(dial("/client/ws/" + id, bob), 403);
  EXPECT_EQ(dial("/client/ws/" + id, ""), 401);
  EXPECT_EQ(dial("/client/ws/" + id, "not-a-token"), 401);
  EXPECT_EQ(dial("/agent/ws", "not-a-token"), 401);

  // Bob can neither see, rename nor remove alice's machine.
  auto bobs = hubRequest("GET", hub.baseURL() + "/machines", "", bob);
  EXPECT_EQ(bobs.Body.as_object().at("machines").as_array().size(), 0u) << bobs.Text;
  EXPECT_EQ(hubRequest("PATCH", hub.baseURL() + "/api/machines/" + id, R"({"name":"mine"})", bob).Status, 404);
  EXPECT_EQ(hubRequest("DELETE", hub.baseURL() + "/api/machines/" + id, "", bob).Status, 404);

  // Removing the machine ends its link at once, and its next dial and beat
  // are refused.
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  EXPECT_EQ(hubRequest("DELETE", hub.baseURL() + "/api/machines/" + id, "", alice).Status, 200);
  EXPECT_TRUE(agent.waitForLog("[relay] disconnected", 10s)) << agent.log();
  EXPECT_TRUE(agent.waitForLog("agent token rejected", 15s)) << agent.log();
}

TEST(HubEndToEnd, WrongPasswordsAreRefusedAlikeAndThenSlowedDown) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "right"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  auto attempt = [&](const std::string& user, const std::string& password) {
    return hubRequest("POST", hub.baseURL() + "/api/login",
                      R"({"username":")" + user + R"(","password":")" + password + R"("})");
  };
  auto wrongName = attempt("mallory", "right");
  auto wrongPassword = attempt("alice", "wrong");
  EXPECT_EQ(wrongName.Status, 401);
  EXPECT_EQ(wrongPassword.Status, 401);
  EXPECT_EQ(wrongName.Text, wrongPassword.Text);  // one message for both
  int status = 0;
  for (int i = 0; i < 6 && status != 429; ++i) status = attempt("alice", "wrong").Status;
  EXPECT_EQ(status, 429);
  // The right password waits too while the account is held back.
  EXPECT_EQ(attempt("alice", "right").Status, 429);
  hub.stop();
  EXPECT_EQ(hub.output().find("wrong"), std::string::npos) << "a password reached the log";
}

}  // namespace
}  // namespace tarnwick::testing
