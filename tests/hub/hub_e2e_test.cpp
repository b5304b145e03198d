// The real hub with the real agent and attach client: an account made with
// "user add", a machine paired through "tarnwick login" and the approval
// API, "tarnwick serve" linked to the hub, and "tarnwick attach" through it.
// The attach cases run on one hub and on three nodes sharing a PostgreSQL
// database, where attach reaches another node than the agent's links.
#include <gtest/gtest.h>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"
#include "hub/relay/links.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

// An account with a machine paired through "tarnwick login", its agent
// linked, and an installation for "attach": on one hub, the agent's own;
// on three nodes, a copy that names another node than the one the agent
// links to, so every client crosses from node to node.
class HubAttach : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (GetParam() == Layout::Cluster) {
      nodes = std::make_unique<HubNodes>(3, databaseName());
      ASSERT_NO_FATAL_FAILURE(nodes->addUser("alice", "correct horse battery"));
      ASSERT_NO_FATAL_FAILURE(nodes->startAll());
    } else {
      single = std::make_unique<HubProcess>();
      ASSERT_NO_FATAL_FAILURE(single->addUser("alice", "correct horse battery"));
      ASSERT_NO_FATAL_FAILURE(single->start());
    }
    token = signIn(agentHub(), "alice", "correct horse battery");
    ASSERT_FALSE(token.empty());
    login = pairMachine(agentHub(), appData.path().string(), token, "office");
    ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
    agent = std::make_unique<AgentProcess>(AgentOptions().env("APPDATA", appData.path().string()));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
    if (nodes) {
      ASSERT_EQ(nodes->nodeLinking(jsonText(onlineMachine(agentHub(), token), "id")), std::optional<std::size_t>(0));
      ASSERT_NO_FATAL_FAILURE(
          copyInstallation(appData.path().string(), clientInstallation.path().string(), clientHub().baseURL()));
    }
  }

  void TearDown() override { agent.reset(); }

  HubProcess& agentHub() { return nodes ? (*nodes)[0] : *single; }
  HubProcess& clientHub() { return nodes ? (*nodes)[1] : *single; }
  std::string attachFrom() const { return (nodes ? clientInstallation : appData).path().string(); }
  std::string hubOutput() { return nodes ? nodes->output() : single->output(); }

  std::unique_ptr<HubProcess> single;
  std::unique_ptr<HubNodes> nodes;
  std::string token;
  TempDir appData, clientInstallation;
  ProcessResult login;
  std::unique_ptr<AgentProcess> agent;
};

INSTANTIATE_TEST_SUITE_P(Layouts, HubAttach, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

TEST_P(HubAttach, LoginServeListAttachLeave) {
  EXPECT_NE(login.Stdout.find("Logged in as \"office\""), std::string::npos) << login.Stdout;
  // The agent shows up online, on the node the client asks as well.
  const boost::json::value machine = onlineMachine(clientHub(), token);
  EXPECT_EQ(jsonText(machine, "name"), "office");
  EXPECT_TRUE(machine.as_object().at("online").as_bool());
  EXPECT_EQ(jsonText(machine, "pairingSecret").size(), 44u);

  // attach through the hub's client relay.
  ScopedEnv env({{"APPDATA", attachFrom()}});
  AttachRun attach({"office"});
  ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output() << hubOutput();
  attach.terminal().type("echo hub-$((6*7))\r");
  ASSERT_TRUE(attach.terminal().waitFor("hub-42", 10s)) << attach.terminal().output();
  attach.terminal().type("\r~.");
  EXPECT_EQ(attach.status(), 0) << attach.terminal().output();
}

// Two attach clients on one machine at once: the agent keeps a spare link
// beside the one in use, so each client has a link and sessions of its own,
// and one leaving leaves the other working.
TEST_P(HubAttach, TwoClientsOnOneMachineAtOnce) {
  ScopedEnv env({{"APPDATA", attachFrom()}});
  AttachRun laptop({"office"});
  ASSERT_TRUE(laptop.terminal().waitFor("attached to \"office\"", 15s)) << laptop.terminal().output() << hubOutput();
  // The first client's messages made the agent dial a spare at once.
  ASSERT_TRUE(agent->waitForLog("[relay] spare link connected to ws://", 10s)) << agent->log();
  AttachRun phone({"office"});
  ASSERT_TRUE(phone.terminal().waitFor("attached to \"office\"", 15s)) << phone.terminal().output() << hubOutput();
  // The phone took the spare: the next one follows (a second after the
  // last dial at most).
  ASSERT_TRUE(waitFor([&] { return occurrences(agent->log(), "[relay] spare link connected") == 2; }, 10s))
      << agent->log();

  // Each types into its own shell and sees only its own output.
  laptop.terminal().type("echo laptop-$((6*7))\r");
  phone.terminal().type("echo phone-$((7*7))\r");
  ASSERT_TRUE(laptop.terminal().waitFor("laptop-42", 10s)) << laptop.terminal().output();
  ASSERT_TRUE(phone.terminal().waitFor("phone-49", 10s)) << phone.terminal().output();
  laptop.terminal().type("echo laptop-$((6*8))\r");
  ASSERT_TRUE(laptop.terminal().waitFor("laptop-48", 10s)) << laptop.terminal().output();
  EXPECT_EQ(laptop.terminal().output().find("phone-49"), std::string::npos) << laptop.terminal().output();
  EXPECT_EQ(phone.terminal().output().find("laptop-4"), std::string::npos) << phone.terminal().output();

  // The laptop leaves; the phone goes on.
  laptop.terminal().type("\r~.");
  EXPECT_EQ(laptop.status(), 0) << laptop.terminal().output();
  ASSERT_TRUE(agent->waitForLog("[relay] link in use closed after ", 10s)) << agent->log();
  phone.terminal().type("echo still-$((8*8))\r");
  ASSERT_TRUE(phone.terminal().waitFor("still-64", 10s)) << phone.terminal().output();
  phone.terminal().type("\r~.");
  EXPECT_EQ(phone.status(), 0) << phone.terminal().output();

  // A third client takes the spare that stood ready while the phone was on.
  AttachRun again({"office"});
  ASSERT_TRUE(again.terminal().waitFor("attached to \"office\"", 15s))
      << again.terminal().output() << agent->log() << hubOutput();
  again.terminal().type("echo again-$((9*9))\r");
  EXPECT_TRUE(again.terminal().waitFor("again-81", 10s)) << again.terminal().output();
  again.terminal().type("\r~.");
  EXPECT_EQ(again.status(), 0) << again.terminal().output();
  EXPECT_EQ(agent->log().find("[relay] disconnected"), std::string::npos) << agent->log();
}

// The hub's side of spare links, with links made by hand: a client that
// finds every link in use waits for the next one, and gives up after a
// bounded wait when none comes.
TEST(HubEndToEnd, AClientWaitsBrieflyForTheNextIdleLink) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  const PairedMachine machine = pairThroughAPI(hub, token, "box");
  const std::uint16_t port = hub.port();
  auto link = [&] {
    return WsTestClient::connect(port, ClientOptions()
                                           .path("/agent/ws")
                                           .header("Authorization", "Bearer " + machine.AgentToken)
                                           .header("X-Machine-ID", machine.ID));
  };
  auto client = net::newHttpClient(std::chrono::seconds(15));
  std::string clientURL = hub.baseURL() + "/client/ws/" + machine.ID;
  clientURL.replace(0, 4, "ws");
  auto dialClient = [&] {
    const auto started = std::chrono::steady_clock::now();
    auto dial = runToEnd(client->dialWebSocket(clientURL, {{"Authorization", "Bearer " + token}}));
    return std::pair(std::move(dial), std::chrono::steady_clock::now() - started);
  };

  auto first = link();
  ASSERT_TRUE(first) << first.error().message();
  auto [laptop, laptopWait] = dialClient();
  ASSERT_TRUE(laptop.Connection) << laptop.Connection.error().message();
  EXPECT_LT(laptopWait, 2s);  // an idle link: no wait

  // The next link comes a second after the phone: the phone gets it.
  std::unique_ptr<WsTestClient> second;
  std::thread spare([&] {
    std::this_thread::sleep_for(1s);
    auto made = link();
    if (made) second = std::move(*made);
  });
  auto [phone, phoneWait] = dialClient();
  spare.join();
  ASSERT_TRUE(second);
  ASSERT_TRUE(phone.Connection) << phone.Connection.error().message();
  EXPECT_GE(phoneWait, 900ms);
  EXPECT_LT(phoneWait, hub::kIdleLinkWait);
  ASSERT_TRUE(runToEnd((*phone.Connection)->write(MessageKind::Text, asBytes("from the phone"), 5s)));
  auto atSecond = second->receive(5s);
  ASSERT_TRUE(atSecond) << atSecond.error().message();
  EXPECT_EQ(atSecond->Data, "from the phone");

  // No third link comes: 502 once the wait is over.
  auto [late, lateWait] = dialClient();
  EXPECT_FALSE(late.Connection);
  EXPECT_EQ(late.HTTPStatus, 502);
  EXPECT_GE(lateWait, hub::kIdleLinkWait - 100ms);
  EXPECT_LT(lateWait, hub::kIdleLinkWait + 3s);
}

// A burst of output leaves the hub in full segments, held back while the
// next message has already arrived, and its last message sends the rest at
// once: every round of a burst reaches the client whole and in order, and
// the fastest round takes far less than the 200 ms for which the system
// would keep a held segment.
TEST(HubEndToEnd, ABurstReachesTheClientInOrderAndWithoutDelay) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  const PairedMachine machine = pairThroughAPI(hub, token, "box");
  auto link = WsTestClient::connect(hub.port(), ClientOptions()
                                                    .path("/agent/ws")
                                                    .header("Authorization", "Bearer " + machine.AgentToken)
                                                    .header("X-Machine-ID", machine.ID));
  ASSERT_TRUE(link) << link.error().message();
  auto client = WsTestClient::connect(
      hub.port(), ClientOptions().path("/client/ws/" + machine.ID).header("Authorization", "Bearer " + token));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->sendText("hello"));
  auto hello = (*link)->receive(5s);
  ASSERT_TRUE(hello) << hello.error().message();

  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE((*link)->sendText(std::string(4000, static_cast<char>('a' + i % 26))));
    for (int i = 0; i < 32; ++i) {
      auto message = (*client)->receive(5s);
      ASSERT_TRUE(message) << "round " << round << ", message " << i << ": " << message.error().message();
      ASSERT_EQ(message->Data, std::string(4000, static_cast<char>('a' + i % 26))) << "round " << round;
    }
    fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_LT(fastest, 100ms);
}

TEST(HubEndToEnd, RefusalsOfTheRelayAndTheAgentRoutes) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "bob-password-12"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string alice = signIn(hub, "alice", "alice-password-1");
  const std::string bob = signIn(hub, "bob", "bob-password-12");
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

// The hub's commands are processes of their own beside the running hub:
// what they take away ends at once all the same, a browser's terminal on a
// new password and the agent's link on the account's removal.
TEST(HubEndToEnd, CommandsBesideTheRunningHubTakeAccessAwayAtOnce) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stderr;
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  const boost::json::value machine = onlineMachine(hub, token);
  auto secret = base64Decode(jsonText(machine, "pairingSecret"));
  ASSERT_TRUE(secret);

  // A terminal as the page opens it, retried while the agent's next link
  // is on its way.
  auto pageTerminal = [&](const std::string& cookie) -> std::unique_ptr<WsTestClient> {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      int status = 0;
      auto page = WsTestClient::connect(hub.port(),
                                        ClientOptions()
                                            .path("/client/ws/" + jsonText(machine, "id"))
                                            .header("Cookie", "tarnwick_session=" + cookie)
                                            .header("Origin", hub.baseURL()),
                                        &status);
      if (page) {
        EXPECT_TRUE((*page)->authenticate(*secret));
        EXPECT_TRUE((*page)->openSession(80, 24));
        return std::move(*page);
      }
      if (status != 502 || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << page.error().message() << " (HTTP " << status << ")";
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
  };

  const std::string browser = signIn(hub, "alice", "alice-password-1");
  auto page = pageTerminal(browser);
  ASSERT_TRUE(page);
  auto changed = hub.run({"user", "password", "alice"}, "new-password-12\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Stderr;
  EXPECT_TRUE(page->waitForEnd(5s)) << hub.output();
  EXPECT_EQ(page->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
  EXPECT_EQ(hubRequest("GET", hub.baseURL() + "/machines", "", browser).Status, 401);

  // Signed in anew, the page is carried again, until the account goes.
  auto again = pageTerminal(signIn(hub, "alice", "new-password-12"));
  ASSERT_TRUE(again);
  auto removed = hub.run({"user", "remove", "alice"});
  ASSERT_EQ(removed.ExitCode, 0) << removed.Stderr;
  EXPECT_TRUE(again->waitForEnd(5s)) << hub.output();
  EXPECT_EQ(again->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
  EXPECT_TRUE(agent.waitForLog("agent token rejected", 15s)) << agent.log() << hub.output();
}

TEST(HubEndToEnd, WrongPasswordsAreRefusedAlikeAndThenSlowedDown) {
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "right password"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  auto attempt = [&](const std::string& user, const std::string& password) {
    return hubRequest("POST", hub.baseURL() + "/api/login",
                      R"({"username":")" + user + R"(","password":")" + password + R"("})");
  };
  auto wrongName = attempt("mallory", "right password");
  auto wrongPassword = attempt("alice", "wrong");
  EXPECT_EQ(wrongName.Status, 401);
  EXPECT_EQ(wrongPassword.Status, 401);
  EXPECT_EQ(wrongName.Text, wrongPassword.Text);  // one message for both
  int status = 0;
  for (int i = 0; i < 6 && status != 429; ++i) status = attempt("alice", "wrong").Status;
  EXPECT_EQ(status, 429);
  // The right password waits too while the account is held back.
  EXPECT_EQ(attempt("alice", "right password").Status, 429);
  hub.stop();
  EXPECT_EQ(hub.output().find("wrong"), std::string::npos) << "a password reached the log";
}

}  // namespace
}  // namespace tarnwick::testing
