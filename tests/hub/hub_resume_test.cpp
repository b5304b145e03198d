// Sessions carried by the real hub survive the loss of the path: a client
// whose connection is cut in the middle of heavy output, and a hub
// restarted under a connected agent and client, both resume with "attach"
// and the last chunk they hold, and every line of `seq 1 200000` arrives
// exactly once, in order. The agent is the real one, paired by "tarnwick
// login"; the client speaks the protocol through "/client/ws/ID".
//
// Each case runs on one hub and on a cluster of three hub nodes sharing a
// PostgreSQL database, where the agent reaches the nodes through a
// round-robin front and the client goes to another node than the agent's
// first link. On the cluster a node is also killed under both.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/agent_process.hpp"
#include "common/ws_client.hpp"
#include "hub/hub_support.hpp"
#include "support/base64.hpp"
#include "support/format.hpp"

namespace tarnwick::testing {
namespace {

constexpr long kLines = 200000;

class ResumeFixture : public ::testing::Test {
 protected:
  virtual Layout layout() const = 0;

  void SetUp() override {
    if (layout() == Layout::Cluster) {
      nodes = std::make_unique<HubNodes>(3, databaseName());
      ASSERT_NO_FATAL_FAILURE(nodes->addUser("alice", password));
      ASSERT_NO_FATAL_FAILURE(nodes->startAll());
      front = std::make_unique<TcpFront>(nodes->ports());
    } else {
      single = std::make_unique<HubProcess>();
      ASSERT_NO_FATAL_FAILURE(single->addUser("alice", password));
      ASSERT_NO_FATAL_FAILURE(single->start());
    }
    HubProcess& hub = agentHub();
    token = signIn(hub, "alice", password);
    ASSERT_FALSE(token.empty());
    auto login = pairMachine(hub, appData.path().string(), token, "office");
    ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
    // On the cluster the agent dials the front.
    if (front) {
      ASSERT_NO_FATAL_FAILURE(
          setBackendURL(appData.path().string(), "http://127.0.0.1:" + std::to_string(front->port())));
    }
    // The agent dials again 100 ms after a lost link, not seconds.
    agent = std::make_unique<AgentProcess>(AgentOptions()
                                               .env("APPDATA", appData.path().string())
                                               .env("TARNWICK_SERVE_LIMITS", "retry=100ms"));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
    auto machine = onlineMachine(clientHub(), token);
    ASSERT_TRUE(machine.at("online").as_bool()) << boost::json::serialize(machine);
    machineID = jsonText(machine, "id");
    if (nodes) {
      // The client goes to another node than the one that holds the
      // agent's link (the front may have sent the link to any).
      auto linking = nodes->nodeLinking(machineID);
      ASSERT_TRUE(linking) << "no one node holds the machine's link";
      agentNode = *linking;
      clientNode = (agentNode + 1) % nodes->size();
    }
    auto decoded = base64Decode(jsonText(machine, "pairingSecret"));
    ASSERT_TRUE(decoded && decoded->size() == 32);
    secret = *decoded;

    // The program prints its lines as fast as the path takes them, halting
    // after the first half until the gate file exists; then it stays a
    // while, so that the session is still there to resume.
    script = folder / "count.sh";
    gate = folder / "count.sh.go";
    std::ofstream(script) << "#!/bin/sh\nseq 1 " << kLines / 2 << "\nwhile [ ! -e \"$0.go\" ]; do sleep 0.02; done\n"
                          << "seq " << kLines / 2 + 1 << " " << kLines << "\necho END-$((1+1))\nsleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  void TearDown() override { agent.reset(); }

  // The hub that holds the agent's link, and the one clients use.
  HubProcess& agentHub() { return nodes ? (*nodes)[agentNode] : *single; }
  HubProcess& clientHub() { return nodes ? (*nodes)[clientNode] : *single; }

  // A client through the hub, authenticated; retried while the hub is not
  // listening or answers 502 (the agent has no idle link yet).
  std::unique_ptr<WsTestClient> connectClient(std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      auto client = WsTestClient::connect(
          clientHub().port(),
          ClientOptions().path("/client/ws/" + machineID).header("Authorization", "Bearer " + token), &status);
      if (client) {
        auto info = (*client)->authenticate(secret);
        EXPECT_TRUE(info) << info.error().message();
        return info ? std::move(*client) : nullptr;
      }
      if ((status != 0 && status != 502) || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "client: " << client.error().message() << " (HTTP " << status << ")";
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Opens the counting session on a new client.
  std::unique_ptr<WsTestClient> start() {
    auto client = connectClient();
    if (!client) return nullptr;
    auto opened = client->openSession(80, 24, script.string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    sessionID = *opened;
    return client;
  }

  // Moves what a client received of the session into received and seqs.
  void collect(WsTestClient& client) {
    SessionOutput& out = client.output(sessionID);
    received += out.Data;
    seqs.insert(seqs.end(), out.Seqs.begin(), out.Seqs.end());
    out = SessionOutput();
  }

  // A new client takes the session over from the last chunk collected.
  std::unique_ptr<WsTestClient> resume() {
    auto client = connectClient();
    if (!client) return nullptr;
    EXPECT_TRUE(client->send(kTypeAttach, AttachPayload{sessionID, seqs.empty() ? 0 : seqs.back()}));
    auto opened = client->expect<SessionOpenedPayload>(kTypeSessionOpened, 10s);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    EXPECT_EQ(opened->SessionID, sessionID);
    return client;
  }

  // Reads to the end of the output and checks it: every chunk once,
  // numbered from 1 up, and every line of seq once, in order.
  void finishAndCheck(WsTestClient& client) {
    ASSERT_TRUE(client.waitForOutput(sessionID, "END-2\r\n", 30s))
        << "last chunk " << (seqs.empty() ? 0 : seqs.back()) << " after " << received.size() << " bytes; then "
        << client.output(sessionID).Data.size() << " bytes";
    collect(client);
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "chunk " << i;
    std::size_t at = 0;
    for (long line = 1; line <= kLines; ++line) {
      const std::string expected = std::to_string(line) + "\r\n";
      if (received.compare(at, expected.size(), expected) != 0) {
        FAIL() << "line " << line << " is not next: " << quote(received.substr(at, 80));
      }
      at += expected.size();
    }
    EXPECT_EQ(received.substr(at), "END-2\r\n");
  }

  std::unique_ptr<HubProcess> single;
  std::unique_ptr<HubNodes> nodes;
  std::unique_ptr<TcpFront> front;
  std::size_t agentNode = 0, clientNode = 0;
  const std::string password = "resume-password";
  std::string token;
  TempDir appData;
  std::unique_ptr<AgentProcess> agent;
  std::string machineID;
  Bytes secret;
  TempDir folder;
  std::filesystem::path script, gate;
  std::uint32_t sessionID = 0;
  std::string received;
  std::vector<std::uint32_t> seqs;
};

class HubResume : public ResumeFixture, public ::testing::WithParamInterface<Layout> {
 protected:
  Layout layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, HubResume, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

TEST_P(HubResume, ClientConnectionCutTwiceDuringHeavyOutput) {
  writeFileForTest(gate, "");
  auto client = start();
  ASSERT_TRUE(client);
  // Cut where what is still to come fits the agent's 1 MiB replay buffer
  // whatever the timing; what the client had not read yet is lost with its
  // connection.
  for (long mark : {100000L, 150000L}) {
    ASSERT_TRUE(client->waitForOutput(sessionID, "\n" + std::to_string(mark) + "\r\n", 30s)) << "line " << mark;
    client->drop();
    collect(*client);
    client = resume();
    ASSERT_TRUE(client) << "after line " << mark;
  }
  ASSERT_NO_FATAL_FAILURE(finishAndCheck(*client));
  // Each cut cost the agent the link in use.
  EXPECT_EQ(occurrences(agent->log(), "[relay] link in use closed"), 2u) << agent->log();
  if (nodes) {
    EXPECT_EQ(occurrences(nodes->output(), "did not take the client"), 0u) << nodes->output();
  }
}

TEST_P(HubResume, HubRestartedUnderAConnectedAgentAndClient) {
  HubProcess& hub = agentHub();
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->waitForOutput(sessionID, "\n" + std::to_string(kLines / 2) + "\r\n", 30s));

  // SIGTERM, and the second half of the output sets off: the hub closes
  // both sides of the link with 1001 and ends, while the agent buffers what
  // its detached session prints. The client reads nothing meanwhile.
  hub.process().signal(SIGTERM);
  writeFileForTest(gate, "");
  // The agent hears it while the hub is still stopping (it gives its
  // links 3 s), rather than finding its link gone with the hub.
  EXPECT_TRUE(agent->waitForLog("[relay] link in use closed", 2s)) << agent->log();
  ProcessResult stopped = hub.stop();
  EXPECT_EQ(stopped.ExitCode, 0) << stopped.Stderr;
  EXPECT_NE(stopped.Stderr.find("[hub] stopping"), std::string::npos) << stopped.Stderr;
  // The client reads what the hub passed on before it went.
  EXPECT_TRUE(client->waitForEnd(10s));
  collect(*client);
  ASSERT_EQ(received.find("END-2"), std::string::npos) << "the whole output passed before the hub stopped";

  // Started again on its data folder and port, the hub knows the account,
  // the session token and the machine, and the agent links again by
  // itself.
  ASSERT_NO_FATAL_FAILURE(hub.start());
  auto machine = onlineMachine(hub, token);
  EXPECT_TRUE(machine.at("online").as_bool()) << boost::json::serialize(machine);
  EXPECT_EQ(jsonText(machine, "id"), machineID);
  client = resume();
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(finishAndCheck(*client));

  agent->stop();
  hub.stop();
  auto secrets = savedSecrets(appData.path().string());
  secrets.emplace_back("password", password);
  secrets.emplace_back("browser session token", token);
  expectNoSecretsIn(nodes ? nodes->output() : hub.output(), secrets);
}

class HubNodeLoss : public ResumeFixture {
 protected:
  Layout layout() const override { return Layout::Cluster; }
};

// The node that holds the agent's link is killed outright under the agent
// and a client carried from another node. Until the agent links again the
// machine shows offline on the other nodes (once the dead node's lease has
// run out); then it links through the front to a live node, shows online,
// and the client resumes exactly.
TEST_F(HubNodeLoss, NodeKilledUnderAnAgentAndAClient) {
  // Held, the front lets no new link through: the agent's spare cannot
  // come up elsewhere, so every link it has is on the node killed.
  front->hold(true);
  auto client = start();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->waitForOutput(sessionID, "\n" + std::to_string(kLines / 2) + "\r\n", 30s));

  agentHub().process().signal(SIGKILL);
  writeFileForTest(gate, "");
  // The client's node notices its link to the dead node end.
  EXPECT_TRUE(client->waitForEnd(10s));
  collect(*client);
  auto online = [&] {
    auto machine = onlineMachine(clientHub(), token, 0ms);
    return machine.contains("online") && machine.at("online").as_bool();
  };
  EXPECT_TRUE(waitFor([&] { return !online(); }, 15s)) << "still online after its node died";

  front->hold(false);
  EXPECT_TRUE(waitFor(online, 30s)) << agent->log();
  client = resume();
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(finishAndCheck(*client));
}

}  // namespace
}  // namespace tarnwick::testing
