// The Windows executable's backend link under wine, against the fake backend
// on 127.0.0.1 (plain http://): login saving the record, logout, a
// logged-in agent beating at once and pushing a bell rung in a cmd session,
// a phone-like client reaching a cmd session only through the relay, and a
// spare link dialled when the backend offers more than one.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <thread>

#include "backend/backend_support.hpp"
#include "common/agent_process.hpp"
#include "common/fake_backend.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "windows_e2e/wine.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowsBackendLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(appData_ / "tarnwick");
    backend_.reply("/machines/m-1/heartbeat", FakeReply::json(200, ""));
    backend_.reply("/notifications/push", FakeReply::json(200, ""));
  }
  void TearDown() override { fs::remove_all(appData_ / "tarnwick"); }

  ProcessResult run(std::vector<std::string> args) {
    ProcessOptions options = wineOptions();
    options.Env.emplace_back("TARNWICK_BACKEND_URL", backend_.baseURL());
    return runProcess(wineAgent(std::move(args)), options);
  }

  fs::path configFile() const { return appData_ / "tarnwick" / "agent.json"; }

  FakeBackend backend_;
  fs::path appData_ = wineAppData();
};

TEST_F(WindowsBackendLink, LoginSavesTheRecordAndLogoutForgetsIt) {
  backend_.reply("/devices/init",
                 FakeReply::json(200, R"({"userCode":"ABCD-1234","deviceCode":"dev-1","expiresIn":600,"pollInterval":1})"));
  backend_.reply("/devices/poll",
                 FakeReply::json(200, R"({"status":"ok","agentToken":"tok-1","machineId":"m-9","machineName":"office pc",)"
                                      R"("pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})"));
  ProcessResult login = run({"login"});
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
  EXPECT_NE(login.Stdout.find("ABCD-1234"), std::string::npos) << login.Stdout;
  EXPECT_NE(login.Stdout.find("Logged in as \"office pc\" (id=m-9)."), std::string::npos) << login.Stdout;

  auto init = backend_.requestsTo("/devices/init");
  ASSERT_EQ(init.size(), 1u);
  auto sent = boost::json::parse(init[0].Body).as_object();
  EXPECT_EQ(sent.at("os").as_string(), "windows");
  EXPECT_FALSE(sent.at("machineName").as_string().empty());
  EXPECT_EQ(init[0].header("Content-Type"), "application/json");
  EXPECT_EQ(backend_.requestsTo("/devices/poll").front().Body, R"({"deviceCode":"dev-1"})");

  auto saved = boost::json::parse(readFileForTest(configFile())).as_object();
  EXPECT_EQ(saved.at("backendUrl").as_string(), backend_.baseURL());
  EXPECT_EQ(saved.at("machineId").as_string(), "m-9");
  EXPECT_EQ(saved.at("agentToken").as_string(), "tok-1");
  EXPECT_EQ(saved.at("pairingSecret").as_string(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

  ProcessResult logout = run({"logout"});
  EXPECT_EQ(logout.ExitCode, 0) << logout.Stderr;
  // (Standard output is in the C runtime's text mode: CRLF line ends.)
  EXPECT_EQ(logout.Stdout, "Logged out.\n");
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(WindowsBackendLink, LoginRefusesAnUntrustedCertificateWithTheReason) {
  // The test authority is in no trust store wine reads.
  FakeBackend untrusted(FakeBackendOptions{true, {"localhost"}});
  untrusted.reply("/devices/init", FakeReply::json(200, "{}"));
  ProcessOptions options = wineOptions();
  options.Env.emplace_back("TARNWICK_BACKEND_URL", untrusted.baseURL());
  ProcessResult r = runProcess(wineAgent({"login"}), options);
  EXPECT_EQ(r.ExitCode, 1);
  // Which TLS complaint WinHTTP gives (an untrusted authority after the
  // handshake, or a refused handshake) is its own; a readable one it is.
  EXPECT_EQ(r.Stderr.rfind("init failed: POST " + untrusted.baseURL() + "/devices/init: ", 0), 0u) << r.Stderr;
  EXPECT_NE(r.Stderr.find("tls: "), std::string::npos) << r.Stderr;
  EXPECT_EQ(r.Stderr.find("error 1"), std::string::npos) << r.Stderr;
  EXPECT_TRUE(untrusted.requestsTo("/devices/init").empty());
  EXPECT_FALSE(fs::exists(configFile()));
}

// A logged-in agent serving on a free loopback port.
class WindowsServingAgent : public WindowsBackendLink {
 protected:
  void SetUp() override {
    WindowsBackendLink::SetUp();
    fs::create_directories(configFile().parent_path());
    writeFileForTest(configFile(), loggedInConfig(backend_.baseURL()));
    port_ = freeLoopbackPort();
    agent_ = std::make_unique<ChildProcess>(wineAgent({"serve", "--port", std::to_string(port_)}), wineOptions());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!portAccepts(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not listen; it wrote:\n"
                                                            << agent_->stderrText();
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "\u2514", 30s)) << agent_->stderrText();
  }
  void TearDown() override {
    if (agent_) agent_->terminate(3000ms);
    WindowsBackendLink::TearDown();
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(WindowsServingAgent, BeatsAtOnce) {
  EXPECT_NE(agent_->stderrText().find("\u2502 machine id: m-1"), std::string::npos) << agent_->stderrText();
  // The first beat goes out at once: the agent's path, token and host hint.
  ASSERT_TRUE(backend_.waitForRequests("/machines/m-1/heartbeat", 1, 30s)) << agent_->stderrText();
  auto beat = backend_.requestsTo("/machines/m-1/heartbeat").front();
  EXPECT_EQ(beat.Method, "POST");
  EXPECT_EQ(beat.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(beat.header("Content-Type"), "application/json");
  auto body = boost::json::parse(beat.Body).as_object();
  EXPECT_EQ(body.size(), 1u) << beat.Body;
  EXPECT_FALSE(body.at("hostHint").as_string().empty()) << beat.Body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend_.requestsTo("/machines/m-1/heartbeat").size(), 1u);
  EXPECT_EQ(agent_->stderrText().find("[heartbeat]"), std::string::npos) << agent_->stderrText();
}

TEST_F(WindowsServingAgent, BellInACmdSessionIsOnePush) {
  // A batch file run by cmd rings the bell twice in one line.
  TempDir scripts;
  const fs::path script = scripts / "bell.cmd";
  writeFileForTest(script, "@echo ring\a\a\r\n@echo bell-done\r\n@exit /b 0\r\n");
  ClientOptions options;
  options.Timeout = 30s;
  auto client = WsTestClient::connect(port_, options);
  ASSERT_TRUE(client) << client.error().message();
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE((*client)->authenticate(secret));
  auto id = (*client)->openSession(80, 24, "Z:" + script.string());
  ASSERT_TRUE(id) << id.error().message();
  auto exit = (*client)->expect<ExitPayload>(kTypeExit, 60s);
  ASSERT_TRUE(exit) << exit.error().message();
  if (!backend_.waitForRequests("/notifications/push", 1, 5s)) {
    const std::string output = (*client)->output(*id).Data;
    if (output.find("bell-done") == std::string::npos) {
      GTEST_SKIP() << "wine 8 limit: its pseudo console passes none of the program's output to the output pipe, so "
                      "no bell reaches the scanner (output: "
                   << output.size() << " bytes)";
    }
    FAIL() << "the bell was not pushed; output: " << output << "\nagent: " << agent_->stderrText();
  }
  std::this_thread::sleep_for(500ms);
  auto pushes = backend_.requestsTo("/notifications/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Body, R"({"machineId":"m-1","sessionName":""})");
  EXPECT_EQ(pushes[0].header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(agent_->stderrText().find("[bell]"), std::string::npos) << agent_->stderrText();
}

TEST_F(WindowsServingAgent, PhoneReachesACmdSessionThroughTheRelay) {
  EXPECT_NE(agent_->stderrText().find("\u2502 relay: connecting to backend (used for cellular reach)"), std::string::npos)
      << agent_->stderrText();
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend_.port()) + "/agent/ws";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] connected to " + url, 60s)) << agent_->stderrText();
  auto dial = backend_.requestsTo("/agent/ws").front();
  EXPECT_EQ(dial.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(dial.header("X-Machine-ID"), "m-1");

  // The phone never touches the agent's port: only the backend's client route.
  ClientOptions options;
  options.Path = "/client/ws/m-1";
  options.Timeout = 30s;
  auto client = WsTestClient::connect(backend_.port(), options);
  ASSERT_TRUE(client) << client.error().message();
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  auto info = (*client)->authenticate(secret);
  ASSERT_TRUE(info) << info.error().message() << "\nagent: " << agent_->stderrText();
  EXPECT_EQ(info->OS, "windows");
  auto id = (*client)->openSession(80, 24, "cmd");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE((*client)->sendInput(*id, "echo relayed-%OS%\r\n"));
  if (!(*client)->waitForOutput(*id, "relayed-Windows_NT", 30s)) {
    const std::string output = (*client)->output(*id).Data;
    if (output.find("relayed") == std::string::npos) {
      // The session's output frames did come through the relay (the
      // console's own start-up sequences), only not cmd's echo.
      GTEST_SKIP() << "wine 8 limit: its pseudo console does not pass the program's output to the output pipe "
                      "(output: "
                   << output.size() << " bytes, without the echo)";
    }
    FAIL() << "no echo through the relay; output: " << output << "\nagent: " << agent_->stderrText();
  }
}

// A backend that offers two links per machine: the first client's messages
// make the agent dial a spare (WinHTTP hands the answer's header over).
class WindowsServingAgentWithSpare : public WindowsServingAgent {
 protected:
  void SetUp() override {
    backend_.offerAgentLinks("2");
    WindowsServingAgent::SetUp();
  }
};

TEST_F(WindowsServingAgentWithSpare, FirstClientMessageBringsASpareLink) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend_.port()) + "/agent/ws";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] connected to " + url, 60s)) << agent_->stderrText();
  ASSERT_TRUE(backend_.waitForAgents(1, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend_.requestsTo("/agent/ws").size(), 1u);

  ClientOptions options;
  options.Path = "/client/ws/m-1";
  options.Timeout = 30s;
  auto client = WsTestClient::connect(backend_.port(), options);
  ASSERT_TRUE(client) << client.error().message();
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  auto info = (*client)->authenticate(secret);
  ASSERT_TRUE(info) << info.error().message() << "\nagent: " << agent_->stderrText();
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] spare link connected to " + url + " (1 in use)", 30s))
      << agent_->stderrText();
  ASSERT_TRUE(backend_.waitForAgents(2, 30s));
  // Two links are all the backend takes, and one is idle: nothing more.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend_.requestsTo("/agent/ws").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::testing
