// Three hub nodes on one PostgreSQL database, with the real agent and
// clients: a machine linked to node 0 is reached through nodes 1 and 2 at
// once (by "attach" and by a browser session's client, as the terminal page
// connects), its removal through node 2 ends its links on node 0 within a
// second, and a database restart under running traffic leaves the links
// relaying while the nodes find the database again.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <ctime>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"
#include "hub/relay/cluster.hpp"
#include "hub/store/store.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

constexpr const char* kPassword = "cluster-password";

// Three nodes, an account, a machine paired through node 0 and its agent
// linked there (its configuration names node 0).
class HubCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(nodes.addUser("alice", kPassword));
    ASSERT_NO_FATAL_FAILURE(nodes.startAll());
    token = signIn(nodes[0], "alice", kPassword);
    ASSERT_FALSE(token.empty());
    auto login = pairMachine(nodes[0], appData.path().string(), token, "office");
    ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
    agent = std::make_unique<AgentProcess>(AgentOptions()
                                               .env("APPDATA", appData.path().string())
                                               .env("TARNWICK_SERVE_LIMITS", "retry=100ms"));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
    // Every node knows where the link is.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto machine = onlineMachine(nodes[i], token);
      ASSERT_TRUE(machine.at("online").as_bool()) << "node " << i << ": " << boost::json::serialize(machine);
      machineID = jsonText(machine, "id");
      auto decoded = base64Decode(jsonText(machine, "pairingSecret"));
      ASSERT_TRUE(decoded && decoded->size() == 32);
      secret = *decoded;
    }
  }

  void TearDown() override { agent.reset(); }

  // A client through a node, authenticated, with a shell session open;
  // headers say who it is (a bearer token, or a browser's cookie and
  // origin). Retried while the node answers 502.
  std::unique_ptr<WsTestClient> shellThrough(HubProcess& node, ClientOptions options, std::uint32_t& session) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      int status = 0;
      auto client = WsTestClient::connect(node.port(), options.path("/client/ws/" + machineID), &status);
      if (client) {
        auto info = (*client)->authenticate(secret);
        EXPECT_TRUE(info) << info.error().message();
        auto opened = (*client)->openSession(80, 24);
        EXPECT_TRUE(opened) << opened.error().message();
        if (!info || !opened) return nullptr;
        session = *opened;
        return std::move(*client);
      }
      if (status != 502 || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "client: " << client.error().message() << " (HTTP " << status << ")\n" << nodes.output();
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  HubNodes nodes{3, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string token;
  TempDir appData;
  std::unique_ptr<AgentProcess> agent;
  std::string machineID;
  Bytes secret;
};

TEST_F(HubCluster, ClientsThroughTwoOtherNodesAndARemovalThroughOne) {
  // attach from another installation of the same account, through node 1.
  TempDir laptop;
  ASSERT_NO_FATAL_FAILURE(copyInstallation(appData.path().string(), laptop.path().string(), nodes[1].baseURL()));
  ScopedEnv env({{"APPDATA", laptop.path().string()}});
  AttachRun attach({"office"});
  ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output() << nodes.output();

  // A browser session's client through node 2: its cookie, and node 2's
  // own origin, as the hub's terminal page sends them.
  const std::string browser = signIn(nodes[2], "alice", kPassword);
  std::uint32_t session = 0;
  auto page = shellThrough(nodes[2],
                           ClientOptions()
                               .header("Cookie", std::string("tarnwick_session=") + browser)
                               .header("Origin", nodes[2].baseURL()),
                           session);
  ASSERT_TRUE(page);

  // Both at once, each in its own shell.
  attach.terminal().type("echo laptop-$((6*7))\r");
  ASSERT_TRUE(page->sendInput(session, "echo page-$((7*7))\r"));
  ASSERT_TRUE(attach.terminal().waitFor("laptop-42", 10s)) << attach.terminal().output();
  ASSERT_TRUE(page->waitForOutput(session, "page-49", 10s)) << page->output(session).Data;
  EXPECT_EQ(attach.terminal().output().find("page-49"), std::string::npos);
  EXPECT_EQ(page->output(session).Data.find("laptop-42"), std::string::npos);
  // Every link of the agent is on node 0: the two in use and, once the
  // second client's first message has brought it, an idle spare, which
  // ends only when node 0 itself hears of the removal.
  ASSERT_TRUE(agent->waitForLog("[relay] spare link connected to ws://", 10s)) << agent->log();
  ASSERT_TRUE(waitFor([&] { return occurrences(agent->log(), "[relay] spare link connected") == 2; }, 10s))
      << agent->log();
  EXPECT_EQ(occurrences(agent->log(), "[relay] disconnected"), 0u) << agent->log();

  // Removed through node 2: within a second the idle link on node 0 has
  // ended, and so have both clients.
  auto removed = hubRequest("DELETE", nodes[2].baseURL() + "/api/machines/" + machineID, "", token);
  ASSERT_EQ(removed.Status, 200) << removed.Text;
  const auto removedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->waitForLog("[relay] disconnected", 1s)) << agent->log();
  EXPECT_TRUE(page->waitForEnd(1s));
  EXPECT_EQ(page->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
  EXPECT_NE(attach.status(), 0) << attach.terminal().output();
  EXPECT_LT(std::chrono::steady_clock::now() - removedAt, 5s);
  // Its token is gone on every node: the agent is refused from now on.
  EXPECT_TRUE(agent->waitForLog("agent token rejected", 10s)) << agent->log();
}

// "user password", run as a command of its own beside the nodes, ends the
// account's browser sessions and controller tokens: the terminals they
// carry close on whichever node carries them.
TEST_F(HubCluster, APasswordChangedByTheCommandEndsBrowserTerminalsOnEveryNode) {
  const std::string browser = signIn(nodes[1], "alice", kPassword);
  std::uint32_t pageSession = 0, toolSession = 0;
  auto page = shellThrough(nodes[1],
                           ClientOptions()
                               .header("Cookie", std::string("tarnwick_session=") + browser)
                               .header("Origin", nodes[1].baseURL()),
                           pageSession);
  ASSERT_TRUE(page);
  const std::string controller = savedSecrets(appData.path().string())[1].second;
  auto tool = shellThrough(nodes[2], ClientOptions().header("Authorization", "Bearer " + controller), toolSession);
  ASSERT_TRUE(tool);

  // (Meanwhile: each node renews its lease a few times a second, not more.)
  auto renewals = [&] {
    const std::string n = sharedPostgresServer().query(
        nodes.database(), "SELECT n_tup_upd FROM pg_stat_user_tables WHERE relname = 'nodes'");
    return std::stol(n.empty() ? "0" : n);
  };
  const long before = renewals();
  std::this_thread::sleep_for(3s);
  EXPECT_LT(renewals() - before, 3 * 3 * 3 * 3) << "three nodes renewing every 2/3 s for 3 s";

  auto changed = nodes[0].run({"user", "password", "--database=" + nodes.databaseURL(), "alice"}, "new-password-12\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Stderr;
  EXPECT_TRUE(page->waitForEnd(5s)) << nodes.output();
  EXPECT_EQ(page->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
  EXPECT_EQ(hubRequest("GET", nodes[1].baseURL() + "/machines", "", browser).Status, 401);
  EXPECT_TRUE(tool->waitForEnd(5s)) << nodes.output();
  EXPECT_EQ(tool->peerCloseStatus(), std::optional<std::uint16_t>(kClosePolicyViolation));
  EXPECT_EQ(hubRequest("GET", nodes[2].baseURL() + "/machines", "", controller).Status, 401);
}

TEST_F(HubCluster, ADatabaseRestartLeavesRelayingLinksAlone) {
  // A client through node 1 watching a counter that ticks on in the
  // background while its shell takes commands.
  std::uint32_t session = 0;
  auto client = shellThrough(nodes[1], ClientOptions().header("Authorization", "Bearer " + token), session);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendInput(session, "(i=0; while [ $i -lt 600 ]; do i=$((i+1)); echo tick-$i; sleep 0.05; done) &\r"));
  ASSERT_TRUE(client->waitForOutput(session, "tick-5\r\n", 10s)) << client->output(session).Data;

  sharedPostgresServer().stop();
  // The hub cannot ask its store now...
  EXPECT_EQ(hubRequest("GET", nodes[1].baseURL() + "/machines", "", token).Status, 500);
  // ...and the link relays on, both ways.
  const std::size_t seen = client->output(session).Data.size();
  ASSERT_TRUE(client->waitForOutput(session, "tick-", 10s, seen)) << "nothing relayed while the database was down";
  ASSERT_TRUE(client->sendInput(session, "echo typed-$((5*5))\r"));
  ASSERT_TRUE(client->waitForOutput(session, "typed-25", 10s, seen)) << client->output(session).Data;
  sharedPostgresServer().start();

  // The nodes find the database again: each lists the machine online, and
  // a new client through node 2 is carried to node 0.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto machine = onlineMachine(nodes[i], token);
    EXPECT_TRUE(machine.at("online").as_bool()) << "node " << i << ": " << boost::json::serialize(machine);
  }
  std::uint32_t second = 0;
  auto other = shellThrough(nodes[2], ClientOptions().header("Authorization", "Bearer " + token), second);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->sendInput(second, "echo again-$((9*9))\r"));
  EXPECT_TRUE(other->waitForOutput(second, "again-81", 10s)) << other->output(second).Data;
  ASSERT_TRUE(client->sendInput(session, "echo still-$((8*8))\r"));
  EXPECT_TRUE(client->waitForOutput(session, "still-64", 10s, seen)) << client->output(session).Data;
}

// A node's proof is good at the node it was made for, once: seen on the
// way, it opens a machine's link neither again nor at another node.
TEST(HubClusterProof, AProofIsBoundToTheNodeDialledAndGoodOnce) {
  auto store = hub::openPostgresStore(sharedPostgresServer().createDatabase(databaseName()));
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_NE((*store)->directory(), nullptr);
  const hub::ClusterSettings settings{"http://127.0.0.1:1", "k2V0LWZvci10ZXN0cy1vbmx5LW5vdC1hLXJlYWwta2V5"};
  hub::Cluster dialling(*(*store)->directory(), settings), dialled(*(*store)->directory(), settings),
      other(*(*store)->directory(), settings);
  const std::int64_t now = std::time(nullptr);

  const std::string proof = dialling.proof("machine-1", dialled.nodeID(), now);
  EXPECT_FALSE(other.checkProof(proof, "machine-1"));      // made for another node
  EXPECT_FALSE(dialled.checkProof(proof, "machine-2"));    // for another machine
  EXPECT_TRUE(dialled.checkProof(proof, "machine-1"));
  EXPECT_FALSE(dialled.checkProof(proof, "machine-1"));    // replayed
  EXPECT_TRUE(dialled.checkProof(dialling.proof("machine-1", dialled.nodeID(), now), "machine-1"));  // a new one
  const auto window = hub::kProofWindow.count();
  EXPECT_FALSE(dialled.checkProof(dialling.proof("machine-1", dialled.nodeID(), now - window - 2), "machine-1"));
  EXPECT_FALSE(dialled.checkProof(dialling.proof("machine-1", dialled.nodeID(), now + window + 2), "machine-1"));
}

}  // namespace
}  // namespace tarnwick::testing
