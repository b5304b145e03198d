// Opening, driving, resuming and ending terminal sessions through the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_support.hpp"

namespace tarnwick::testing {
namespace {

TEST(Sessions, ShellEchoesInputAndReportsItsExitCode) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = mustOpen(*client);
  EXPECT_EQ(id, 1u) << "the first session of a run has id 1";
  EXPECT_EQ(client->lastText(), R"({"type":"sessionOpened","payload":{"sessionId":1}})");
  ASSERT_TRUE(client->sendInput(id, "echo hel''lo-$((6*7))\n"));
  EXPECT_TRUE(client->waitForOutput(id, "hello-42", 10s));
  // Output is numbered from 1 without gaps.
  const auto& seqs = client->output(id).Seqs;
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);

  ASSERT_TRUE(client->sendInput(id, "exit 7\n"));
  auto exit = client->expect<ExitPayload>(kTypeExit, 10s);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->SessionID, id);
  EXPECT_EQ(exit->Code, 7);
  // The ended session is gone from the registry.
  expectSessionGone(*client, id);
}

TEST(Sessions, ExitCodeZeroAndWorkingDirectory) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = client->openSession(80, 24, "/bin/sh", agent.appData());
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(client->sendInput(*id, "pwd; exit\n"));
  auto exit = client->expect<ExitPayload>(kTypeExit, 10s);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->Code, 0);
  EXPECT_NE(client->output(*id).Data.find(std::filesystem::canonical(agent.appData()).string()), std::string::npos)
      << client->output(*id).Data;
}

TEST(Sessions, ResizeAppliesToTheCurrentSessionOnly) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto id = mustOpen(*client, "/bin/sh", 100, 40);
  ASSERT_TRUE(client->sendInput(id, "stty size\n"));
  ASSERT_TRUE(client->waitForOutput(id, "40 100", 10s));

  ASSERT_TRUE(client->send(kTypeResize, ResizePayload{id, 132, 50}));
  // A resize naming another session is ignored; sizes above 1000 are clamped.
  ASSERT_TRUE(client->send(kTypeResize, ResizePayload{id + 1, 20, 20}));
  std::size_t mark = client->output(id).Data.size();
  ASSERT_TRUE(client->sendInput(id, "stty size\n"));
  ASSERT_TRUE(client->waitForOutput(id, "50 132", 10s, mark));

  ASSERT_TRUE(client->send(kTypeResize, ResizePayload{id, 5000, 0}));  // a zero size does nothing
  ASSERT_TRUE(client->send(kTypeResize, ResizePayload{id, 5000, 30}));
  mark = client->output(id).Data.size();
  ASSERT_TRUE(client->sendInput(id, "stty size\n"));
  EXPECT_TRUE(client->waitForOutput(id, "30 1000", 10s, mark));
  expectPongNext(*client);  // resize is never answered
}

TEST(Sessions, OpeningAnotherSessionClosesThePreviousOne) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto first = mustOpen(*client);
  // The first session's program is ended; its exit comes to this connection
  // although another session is current.
  auto second = mustReopen(*client, first);
  EXPECT_NE(first, second);
  ASSERT_TRUE(client->send(kTypeAttach, AttachPayload{first, 0}));
  expectError(*client, "no such session");
  ASSERT_TRUE(client->sendInput(second, "echo second$((1+1))\n"));
  EXPECT_TRUE(client->waitForOutput(second, "second2", 10s));
}

TEST(Sessions, FailedOpenReportsTheErrorAndStillClosesThePrevious) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  auto first = mustOpen(*client);
  ASSERT_TRUE(client->send(kTypeOpenSession, OpenSessionPayload{80, 24, std::nullopt, "/no/such/program"}));
  // "exit" of the closed session and the "error" may come in either order.
  bool sawError = false, sawExit = false;
  for (int i = 0; i < 2; ++i) {
    auto message = client->nextText(10s);
    ASSERT_TRUE(message) << message.error().message();
    if (message->Type == kTypeError) {
      sawError = true;
      EXPECT_FALSE(decodePayload<ServerErrorPayload>(message->Payload).Message.empty());
    } else if (message->Type == kTypeExit) {
      sawExit = true;
      EXPECT_EQ(decodePayload<ExitPayload>(message->Payload).SessionID, first);
    }
  }
  EXPECT_TRUE(sawError);
  EXPECT_TRUE(sawExit);
  // No session is current: a resize does nothing and input for the old id
  // is dropped.
  ASSERT_TRUE(client->sendInput(first, "x"));
  expectPongNext(*client);
}

TEST(Sessions, AttachErrorsAndPayloadShapes) {
  AgentProcess agent;
  auto client = mustAuthenticate(agent);
  const std::string noSession[] = {
      R"({"type":"attach"})",
      R"({"type":"attach","payload":null})",
      R"({"type":"attach","payload":"1"})",
      R"({"type":"attach","payload":{"sessionId":"1"}})",
      R"({"type":"attach","payload":{"sessionId":99,"lastSeqAcked":0}})",
      R"({"type":"attach","payload":{"sessionId":-1}})",
  };
  for (const auto& text : noSession) {
    ASSERT_TRUE(client->sendText(text));
    expectError(*client, "no such session");
  }
}

TEST(Sessions, AttachMovesOutputAndInputStillWorksById) {
  AgentProcess agent;
  auto owner = mustAuthenticate(agent);
  auto id = mustOpen(*owner);
  auto other = mustAuthenticate(agent);
  ASSERT_TRUE(other->send(kTypeAttach, AttachPayload{id, 0}));
  ASSERT_TRUE(other->expectType(kTypeSessionOpened));

  // The owner, no longer attached, still types into the session by id; the
  // output goes to the connection now attached.
  ASSERT_TRUE(owner->sendInput(id, "echo moved$((2+2))\n"));
  EXPECT_TRUE(other->waitForOutput(id, "moved4", 10s));
  expectPongNext(*owner);
  EXPECT_EQ(owner->output(id).Data.find("moved4"), std::string::npos);

  // The owner's later disconnect does not cut the other connection off.
  owner->drop();
  ASSERT_TRUE(agent.waitForLog("ws read:", 5s));
  std::size_t mark = other->output(id).Data.size();
  ASSERT_TRUE(other->sendInput(id, "echo still$((3+3))\n"));
  EXPECT_TRUE(other->waitForOutput(id, "still6", 10s, mark));
}

TEST(Sessions, InputForASessionThatIsNotCurrentIsWrittenToIt) {
  AgentProcess agent;
  auto a = mustAuthenticate(agent);
  auto first = mustOpen(*a);
  auto b = mustAuthenticate(agent);
  auto second = mustOpen(*b);
  // a writes to b's session by id: b sees the effect.
  ASSERT_TRUE(a->sendInput(second, "echo cross$((5+5))\n"));
  EXPECT_TRUE(b->waitForOutput(second, "cross10", 10s));
  // Unknown ids are dropped silently.
  ASSERT_TRUE(a->sendInput(first + second + 100, "echo nowhere\n"));
  expectPongNext(*a);
}

TEST(Sessions, ShellChoice) {
  TempDir scripts;
  std::string marker = (scripts / "marker.sh").string();
  writeFileForTest(marker, "#!/bin/sh\necho from-shell-setting\nexec cat\n");
  std::filesystem::permissions(marker, std::filesystem::perms::owner_all);

  AgentProcess agent(AgentOptions().args({"--shell", marker}));
  auto client = mustConnect(agent);
  auto info = client->authenticate(agent.secret());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->DefaultShell, marker);
  // No "shell" in the request: the --shell setting runs.
  auto id = mustOpen(*client, std::nullopt);
  EXPECT_TRUE(client->waitForOutput(id, "from-shell-setting", 10s));
  // "shell" present but empty: the platform default, not the setting.
  auto id2 = mustReopen(*client, id, "");
  ASSERT_TRUE(client->sendInput(id2, "echo default$((4+4))\n"));
  EXPECT_TRUE(client->waitForOutput(id2, "default8", 10s));
  EXPECT_EQ(client->output(id2).Data.find("from-shell-setting"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::testing
