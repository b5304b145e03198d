// Sessions carried by the real hub survive the loss of the path: a client
// whose connection is cut in the middle of heavy output, and a hub
// restarted under a connected agent and client, both resume with "attach"
// and the last chunk they hold, and every line of `seq 1 200000` arrives
// exactly once, in order. The agent is the real one, paired by "tarnwick
// login"; the client speaks the protocol through "/client/ws/ID".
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

class HubResume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", password));
    ASSERT_NO_FATAL_FAILURE(hub.start());
    token = signIn(hub, "alice", password);
    ASSERT_FALSE(token.empty());
    auto login = pairMachine(hub, appData.path().string(), token, "office");
    ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
    // The agent dials again 100 ms after a lost link, not seconds.
    agent = std::make_unique<AgentProcess>(AgentOptions()
                                               .env("APPDATA", appData.path().string())
                                               .env("TARNWICK_SERVE_LIMITS", "retry=100ms"));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
    auto machine = onlineMachine(hub, token);
    ASSERT_TRUE(machine.at("online").as_bool()) << boost::json::serialize(machine);
    machineID = jsonText(machine, "id");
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

  // A client through the hub, authenticated; retried while the hub is not
  // listening or answers 502 (the agent has no idle link yet).
  std::unique_ptr<WsTestClient> connectClient(std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      auto client = WsTestClient::connect(
          hub.port(), ClientOptions().path("/client/ws/" + machineID).header("Authorization", "Bearer " + token),
          &status);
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

  HubProcess hub;
  const std::string password = "resume-pass";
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

TEST_F(HubResume, ClientConnectionCutTwiceDuringHeavyOutput) {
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
  // Each cut cost the agent its link, and it linked again.
  EXPECT_EQ(occurrences(agent->log(), "[relay] connected to ws://"), 3u) << agent->log();
}

TEST_F(HubResume, HubRestartedUnderAConnectedAgentAndClient) {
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
  EXPECT_TRUE(agent->waitForLog("[relay] disconnected", 2s)) << agent->log();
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
  expectNoSecretsIn(hub.output(), secrets);
}

}  // namespace
}  // namespace tarnwick::testing
