// The attach command against the real agent: a logged-in agent whose relay
// connection the fake backend pairs with the attach client. A remote shell
// is typed into, resized and left in each way a user leaves it, and the
// terminal is as it was every time.
#include <gtest/gtest.h>

#include <csignal>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAgentID = "m-1";

class AttachToAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string secret = base64Encode(targetSecret());
    agent_ = std::make_unique<AgentProcess>(
        AgentOptions()
            .args({"-shell", "/bin/sh"})
            .env("TARNWICK_SERVE_LIMITS", "retry=100ms")
            .file("tarnwick/agent.json", R"({"backendUrl":")" + backend_.baseURL() +
                                             R"(","machineId":"m-1","machineName":"office pc",)"
                                             R"("agentToken":"agent-token","pairingSecret":")" +
                                             secret + "\"}"));
    ASSERT_TRUE(agent_->waitForLog("[relay] connected to", 10s)) << agent_->log();
    backend_.reply("/machines",
                   FakeReply::json(200, R"({"machines":[{"id":"m-1","name":"office pc","os":"linux","pairingSecret":")" +
                                            secret + R"("}]})"));
  }

  // Attaches by name prefix and waits for the remote prompt's first answer.
  void attach() {
    run_ = std::make_unique<AttachRun>(std::vector<std::string>{"OFF"});
    ASSERT_TRUE(run_->terminal().waitFor("[tarnwick] attached to \"office pc\".", 15s)) << run_->terminal().output();
    run_->terminal().type("echo ready-$((6*7))\r");
    ASSERT_TRUE(run_->terminal().waitFor("ready-42", 10s)) << run_->terminal().output();
  }

  void expectTerminalRestored() {
    EXPECT_FALSE(run_->before().empty());
    EXPECT_EQ(run_->after(), run_->before());
  }

  FakeBackend backend_;
  std::unique_ptr<AgentProcess> agent_;
  Controller controller_{backend_};
  std::unique_ptr<AttachRun> run_;
};

TEST_F(AttachToAgent, ARemoteShellFollowsTheTerminalSizeAndItsExitEndsWithStatus0) {
  ASSERT_NO_FATAL_FAILURE(attach());
  // The remote terminal has the local size (80x25 at first), then follows it.
  run_->terminal().type("stty size\r");
  ASSERT_TRUE(run_->terminal().waitFor("25 80", 10s)) << run_->terminal().output();
  run_->terminal().resize(111, 33);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool resized = false;
  while (!resized && std::chrono::steady_clock::now() < deadline) {
    const std::size_t from = run_->terminal().outputSize();
    run_->terminal().type("stty size\r");
    resized = run_->terminal().waitFor("33 111", 1s, from);
  }
  EXPECT_TRUE(resized) << run_->terminal().output();
  run_->terminal().type("exit\r");
  EXPECT_EQ(run_->status(), 0) << run_->terminal().output();
  expectTerminalRestored();
}

TEST_F(AttachToAgent, TildeDotLeavesWithStatus0) {
  ASSERT_NO_FATAL_FAILURE(attach());
  run_->terminal().type("~.");
  EXPECT_EQ(run_->status(), 0) << run_->terminal().output();
  expectTerminalRestored();
}

TEST_F(AttachToAgent, SigtermDuringThePumpRestoresTheTerminal) {
  ASSERT_NO_FATAL_FAILURE(attach());
  ::kill(run_->pid(), SIGTERM);
  EXPECT_EQ(run_->status(), 128 + SIGTERM) << run_->terminal().output();
  expectTerminalRestored();
}

}  // namespace
}  // namespace tarnwick::testing
