// The Windows executable's attach command under wine, against the fake
// backend on 127.0.0.1 (plain http://): the machine list, the picker's and
// the handshake's texts, and the WinHTTP dial through the client relay to a
// scripted agent. Wine gives its programs no console here (standard input is
// /dev/null), which is exactly the case these texts are about.
#include <gtest/gtest.h>

#include <filesystem>

#include "attach/attach_support.hpp"
#include "windows_e2e/wine.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowsAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(appData_ / "tarnwick");
    fs::create_directories(appData_ / "tarnwick");
    writeFileForTest(appData_ / "tarnwick" / "agent.json",
                     R"({"backendUrl":")" + backend_.baseURL() +
                         R"(","machineId":"self-id","agentToken":"a","pairingSecret":"",)"
                         R"("sessionToken":"ctl-token"})");
    backend_.reply("/machines", FakeReply::json(200, R"({"machines":[)" + machineJSON(kTargetID, kTargetName) + "]}"));
  }
  void TearDown() override { fs::remove_all(appData_ / "tarnwick"); }

  ProcessResult attach(std::vector<std::string> args) {
    args.insert(args.begin(), "attach");
    return runProcess(wineAgent(std::move(args)), wineOptions());
  }

  FakeBackend backend_;
  fs::path appData_ = wineAppData();
};

TEST_F(WindowsAttach, ThePickerNeedsAConsole) {
  ProcessResult result = attach({});
  EXPECT_EQ(result.ExitCode, 1) << "signal " << result.Signal << (result.TimedOut ? ", timed out" : "");
  EXPECT_EQ(result.Stderr, "stdin is not a TTY; pass the target machine name as an argument\n");
  auto listed = backend_.requestsTo("/machines");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer ctl-token");
}

TEST_F(WindowsAttach, AnOfflineTargetIsNamed) {
  ProcessResult result = attach({"TARGET"});
  EXPECT_EQ(result.ExitCode, 1) << "signal " << result.Signal << (result.TimedOut ? ", timed out" : "");
  EXPECT_EQ(result.Stderr, "\nattach: \"target box\" is offline \u2014 start 'tarnwick serve' on it first\n");
}

TEST_F(WindowsAttach, TheRelayIsDialledBeforeTheConsoleIsChecked) {
  auto agent = connectScriptedAgent(backend_);
  ASSERT_NE(agent, nullptr);
  ProcessResult result = attach({"--id", kTargetID});
  EXPECT_EQ(result.ExitCode, 1) << "signal " << result.Signal << (result.TimedOut ? ", timed out" : "");
  EXPECT_EQ(result.Stderr, "\nattach: tarnwick attach needs a TTY on stdin\n");
  auto dials = backend_.requestsTo("/client/ws/" + kTargetID);
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].header("Authorization"), "Bearer ctl-token");
  EXPECT_FALSE(agent->receive(1s));
}

}  // namespace
}  // namespace tarnwick::testing
