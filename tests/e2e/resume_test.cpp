// Sessions outliving their connections: drop and resume with replay, a
// client that stops reading, and many connections at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "commands/serve.hpp"

namespace tarnwick::testing {
namespace {

// "1\r\n2\r\n...n\r\n", as seq's output reaches a terminal client.
std::string seqOutput(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

void expectContiguous(const std::vector<std::uint32_t>& seqs, std::uint32_t first) {
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), first);
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "gap or repeat after chunk " << seqs[i - 1];
  }
}

TEST(Resume, DropInHeavyOutputThenReattachMissesNothing) {
  AgentProcess agent;
  auto first = mustAuthenticate(agent);
  auto id = mustOpen(*first);
  ASSERT_TRUE(first->sendInput(id, "seq 1 100000; echo DONE$((1+1))\n"));
  // Drop in the middle of the stream.
  ASSERT_TRUE(first->waitForOutput(id, "\r\n20000\r\n", 30s));
  first->drop();
  const SessionOutput held = first->output(id);
  expectContiguous(held.Seqs, 1);
  ASSERT_EQ(held.Data.find("DONE2"), std::string::npos) << "the drop came too late to test anything";
  first.reset();

  auto second = mustAuthenticate(agent);
  ASSERT_TRUE(second->send(kTypeAttach, AttachPayload{id, held.lastSeq()}));
  auto opened = second->expect<SessionOpenedPayload>(kTypeSessionOpened);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->SessionID, id);
  ASSERT_TRUE(second->waitForOutput(id, "DONE2", 30s));

  // Exactly the missing chunks, in order, continuing the numbering.
  expectContiguous(second->output(id).Seqs, held.lastSeq() + 1);
  std::string combined = held.Data + second->output(id).Data;
  std::string expected = seqOutput(100000);
  auto at = combined.find(expected);
  ASSERT_NE(at, std::string::npos) << "output lost or doubled across the reconnect";
  EXPECT_EQ(combined.find(expected, at + 1), std::string::npos);

  // Then the live stream.
  std::size_t mark = second->output(id).Data.size();
  ASSERT_TRUE(second->sendInput(id, "echo LIVE$((2+3))\n"));
  ASSERT_TRUE(second->waitForOutput(id, "LIVE5", 10s, mark));
  expectContiguous(second->output(id).Seqs, held.lastSeq() + 1);

  // Attaching again to the current session replays what follows the given
  // number without detaching anything.
  std::uint32_t before = second->output(id).lastSeq();
  ASSERT_TRUE(second->send(kTypeAttach, AttachPayload{id, before - 2}));
  ASSERT_TRUE(second->expectType(kTypeSessionOpened));
  mark = second->output(id).Data.size();
  ASSERT_TRUE(second->sendInput(id, "echo AGAIN$((1+6))\n"));
  ASSERT_TRUE(second->waitForOutput(id, "AGAIN7", 10s, mark));
  const auto& seqs = second->output(id).Seqs;
  auto replayed = std::find(seqs.begin(), seqs.end(), before - 1);
  ASSERT_NE(replayed, seqs.end());
  ASSERT_LT(replayed + 1, seqs.end());
  EXPECT_EQ(*(replayed + 1), before);
}

TEST(Resume, TheExitReachesTheOpenerAndTheClientThatResumed) {
  AgentProcess agent;
  auto opener = mustAuthenticate(agent);
  auto id = mustOpen(*opener);
  ASSERT_TRUE(opener->sendInput(id, "echo READY$((1+1))\n"));
  ASSERT_TRUE(opener->waitForOutput(id, "READY2", 10s));

  // A client that came back after a drop is told, and so is the opener,
  // still connected.
  auto earlier = mustAuthenticate(agent);
  ASSERT_TRUE(earlier->send(kTypeAttach, AttachPayload{id, 0}));
  ASSERT_TRUE(earlier->expectType(kTypeSessionOpened));
  earlier->drop();
  earlier.reset();
  auto resumed = mustAuthenticate(agent);
  ASSERT_TRUE(resumed->send(kTypeAttach, AttachPayload{id, 0}));
  ASSERT_TRUE(resumed->expectType(kTypeSessionOpened));
  ASSERT_TRUE(resumed->waitForOutput(id, "READY2", 10s));
  ASSERT_TRUE(resumed->sendInput(id, "exit 5\n"));
  for (auto* client : {resumed.get(), opener.get()}) {
    auto exit = client->expect<ExitPayload>(kTypeExit, 10s);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->SessionID, id);
    EXPECT_EQ(exit->Code, 5);
  }
  // One report each.
  EXPECT_FALSE(resumed->nextText(500ms));
}

TEST(Resume, ClientThatStopsReadingIsClosedByTheWriteLimitAndItsSessionResumes) {
  TempDir data;
  std::string file = (data / "big.txt").string();
  {
    std::ofstream out(file);
    std::string line(99, 'x');
    for (int i = 0; i < 400000; ++i) out << line << '\n';  // 40 MB
  }
  AgentProcess agent;
  auto stalled = mustAuthenticate(agent);
  auto id = mustOpen(*stalled);
  ASSERT_TRUE(stalled->sendInput(id, "cat " + file + "; echo END$((1+1))\n"));
  // The client reads nothing more. Within the write limit (10 seconds) of a
  // blocked write, the agent gives up on the connection, and says why: the
  // write, not the read that failed when the connection was dropped.
  ASSERT_TRUE(agent.waitForLog("ws read: write: i/o timeout\n", 40s)) << agent.log();
  EXPECT_EQ(agent.log().find("ws read:"), agent.log().rfind("ws read:")) << "one line: " << agent.log();
  // The session went on reading its program into a bounded replay buffer.
  auto resumed = mustAuthenticate(agent);
  ASSERT_TRUE(resumed->send(kTypeAttach, AttachPayload{id, 0}));
  ASSERT_TRUE(resumed->expectType(kTypeSessionOpened));
  // (40 MB through a terminal: generous for a loaded machine.)
  ASSERT_TRUE(resumed->waitForOutput(id, "END2", 180s)) << agent.log();
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps freed memory resident
  // 40 MB went through a session whose replay buffer keeps 1 MiB.
  EXPECT_LT(agent.residentBytes(), 16u << 20) << "memory grew with the stalled output";
#endif
  std::size_t mark = resumed->output(id).Data.size();
  ASSERT_TRUE(resumed->sendInput(id, "echo LIVE$((2+3))\n"));
  EXPECT_TRUE(resumed->waitForOutput(id, "LIVE5", 10s, mark));
  // What the stalled client still holds in its socket ends with the close.
  EXPECT_TRUE(stalled->waitForEnd(30s));
}

TEST(Resume, TwoHundredConcurrentSessionsWhileTheAgentAnswersPings) {
  constexpr int kClients = 200;
  constexpr int kLines = 30;
  // The clients are read one after another only at the end, so the first
  // ones stay silent while the others connect, which on a loaded machine
  // under the sanitizers takes most of a minute: the agent's keep-alive
  // would rightly drop them (pinged after 30 s of silence, dropped after 30
  // more). Silence is not what this test is about.
  AgentProcess agent(AgentOptions().env(kServeLimitsVariable, "ping=600s"));
  std::vector<std::unique_ptr<WsTestClient>> clients;
  std::vector<std::uint32_t> ids;
  const std::string script = "for i in $(seq 1 " + std::to_string(kLines) +
                             "); do echo out$i; read -t 0.3 x; done; echo END$((1+1))\n";
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(mustAuthenticate(agent));
    ids.push_back(mustOpen(*clients.back(), "/bin/bash"));
    ASSERT_TRUE(clients.back()->sendInput(ids.back(), script));
  }
  // While every session produces output, a newcomer is answered.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto newcomer = mustConnect(agent);
    ASSERT_TRUE(newcomer->send(kTypePing));
    ASSERT_TRUE(newcomer->expectType(kTypePong, 10s)) << "ping " << pings;
    ASSERT_TRUE(newcomer->close());
    ++pings;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(pings, 5);
  for (int i = 0; i < kClients; ++i) {
    auto& client = *clients[i];
    ASSERT_TRUE(client.waitForOutput(ids[i], "END2", 30s))
        << "client " << i << " ended: " << client.endReason() << " output: " << client.output(ids[i]).Data;
    const auto& output = client.output(ids[i]);
    for (int line = 1; line <= kLines; ++line) {
      ASSERT_NE(output.Data.find("out" + std::to_string(line) + "\r\n"), std::string::npos)
          << "client " << i << " line " << line;
    }
    expectContiguous(output.Seqs, 1);
  }
  EXPECT_EQ(agent.log().find("ws read:"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace tarnwick::testing
