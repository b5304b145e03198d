// The tmux messages against a real tmux server of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_support.hpp"

namespace tarnwick::testing {
namespace {

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runProcess({"sh", "-c", "command -v tmux"}).ExitCode != 0) GTEST_SKIP() << "tmux is not installed";
    agent_ = std::make_unique<AgentProcess>(AgentOptions()
                                                .env("TMUX_TMPDIR", sockets_.path().string())
                                                .env("TMUX", std::nullopt)
                                                .env("TERM", "xterm-256color"));
  }
  void TearDown() override {
    agent_.reset();
    ProcessOptions options;
    options.Env = {{"TMUX_TMPDIR", sockets_.path().string()}, {"TMUX", std::nullopt}};
    runProcess({"tmux", "kill-server"}, options);
  }

  TmuxSessionsPayload expectList(WsTestClient& client) {
    auto list = client.expect<TmuxSessionsPayload>(kTypeTmuxSessions, 10s);
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    return list ? *list : TmuxSessionsPayload{};
  }

  static const TmuxSessionPayload* find(const TmuxSessionsPayload& list, std::string_view name) {
    auto it = std::find_if(list.Sessions.begin(), list.Sessions.end(),
                           [&](const TmuxSessionPayload& s) { return s.Name == name; });
    return it == list.Sessions.end() ? nullptr : &*it;
  }

  TempDir sockets_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Tmux, CreateListRenameKill) {
  auto client = mustAuthenticate(*agent_);
  ASSERT_TRUE(client->send(kTypeTmuxList));
  auto empty = expectList(*client);
  EXPECT_TRUE(empty.Available);
  EXPECT_EQ(empty.Backend, std::optional<std::string>("native"));
  EXPECT_TRUE(empty.Sessions.empty());
  EXPECT_NE(client->lastText().find(R"("sessions":[]})"), std::string::npos) << client->lastText();

  ASSERT_TRUE(client->send(kTypeTmuxCreate, TmuxCreatePayload{"work", 100, 30}));
  auto opened = client->expect<SessionOpenedPayload>(kTypeSessionOpened, 10s);
  ASSERT_TRUE(opened) << opened.error().message();
  std::uint32_t id = opened->SessionID;
  // The tmux client draws in the session; typing reaches the shell inside.
  ASSERT_TRUE(client->sendInput(id, "echo in-tmux$((3*3))\r"));
  EXPECT_TRUE(client->waitForOutput(id, "in-tmux9", 15s)) << client->output(id).Data;

  auto other = mustAuthenticate(*agent_);
  ASSERT_TRUE(other->send(kTypeTmuxList));
  auto list = expectList(*other);
  const auto* work = find(list, "work");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->Windows, 1);
  EXPECT_EQ(work->Attached, 1);
  EXPECT_TRUE(work->CreatedAt.has_value());

  ASSERT_TRUE(other->send(kTypeTmuxRename, TmuxRenamePayload{"work", "play"}));
  list = expectList(*other);
  EXPECT_EQ(find(list, "work"), nullptr);
  EXPECT_NE(find(list, "play"), nullptr);

  ASSERT_TRUE(other->send(kTypeTmuxKill, TmuxKillPayload{"play"}));
  list = expectList(*other);
  EXPECT_EQ(find(list, "play"), nullptr);
  // The tmux client in the first connection's session ends with it.
  auto exit = client->expect<ExitPayload>(kTypeExit, 15s);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->SessionID, id);
}

TEST_F(Tmux, AttachToAnExistingSessionAndErrors) {
  ProcessOptions options;
  options.Env = {{"TMUX_TMPDIR", sockets_.path().string()}, {"TMUX", std::nullopt}};
  ASSERT_EQ(runProcess({"tmux", "new-session", "-d", "-s", "existing"}, options).ExitCode, 0);

  auto client = mustAuthenticate(*agent_);
  ASSERT_TRUE(client->send(kTypeTmuxAttach, TmuxAttachPayload{"existing", 80, 24}));
  auto opened = client->expect<SessionOpenedPayload>(kTypeSessionOpened, 10s);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(client->sendInput(opened->SessionID, "echo attached$((2*2))\r"));
  EXPECT_TRUE(client->waitForOutput(opened->SessionID, "attached4", 15s));

  ASSERT_TRUE(client->send(kTypeTmuxCreate, TmuxCreatePayload{"a b", 80, 24}));
  // The attached tmux client was closed by the new request; its exit and
  // the error may come in either order.
  bool sawError = false;
  for (int i = 0; i < 2 && !sawError; ++i) {
    auto message = client->nextText(10s);
    ASSERT_TRUE(message) << message.error().message();
    if (message->Type == kTypeError) {
      sawError = true;
      EXPECT_EQ(decodePayload<ServerErrorPayload>(message->Payload).Message,
                R"(tmux session name "a b" contains unsupported characters)");
    }
  }
  EXPECT_TRUE(sawError);

  ASSERT_TRUE(client->send(kTypeTmuxKill, TmuxKillPayload{"ghost"}));
  auto error = client->nextText(10s);
  while (error && error->Type == kTypeExit) error = client->nextText(10s);
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(error->Type, kTypeError);
  EXPECT_FALSE(decodePayload<ServerErrorPayload>(error->Payload).Message.empty());

  // Renaming to the same name succeeds without touching tmux.
  ASSERT_TRUE(client->send(kTypeTmuxRename, TmuxRenamePayload{"existing", "existing"}));
  auto list = expectList(*client);
  EXPECT_NE(find(list, "existing"), nullptr) << "closing the agent's session must not end the tmux session";
}

}  // namespace
}  // namespace tarnwick::testing
