// The Windows executable under wine, driven from Linux: the agent serves on a
// loopback port and the protocol test client authenticates, runs programs in
// pseudo consoles and sees their output and exit codes. Built when the
// Windows build's executable is given (TARNWICK_WINDOWS_AGENT); wine runs in
// the WINEPREFIX of the environment.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/agent_process.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "windows_e2e/wine.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class WindowsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    appData_ = wineAppData();
    fs::remove_all(appData_ / "tarnwick");
    port_ = freeLoopbackPort();
    agent_ = std::make_unique<ChildProcess>(wineAgent({"--serve", "--port", std::to_string(port_)}), wineOptions());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!portAccepts(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not listen; it wrote:\n"
                                                             << agent_->stderrText();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void TearDown() override {
    if (agent_) agent_->terminate(std::chrono::milliseconds(3000));
  }

  Bytes secret() const {
    std::string text = readFileForTest(appData_ / "tarnwick" / "secret.bin");
    return Bytes(text.begin(), text.end());
  }

  std::unique_ptr<WsTestClient> authenticated() {
    ClientOptions options;
    options.Timeout = std::chrono::seconds(30);
    auto client = WsTestClient::connect(port_, options);
    if (!client) throw std::runtime_error("connect: " + client.error().message());
    auto info = (*client)->authenticate(secret());
    if (!info) throw std::runtime_error("authenticate: " + info.error().message());
    info_ = *info;
    return std::move(*client);
  }

  struct ScriptRun {
    std::int64_t Code = -1;
    std::string Output;
  };

  // Opens a session whose program is a batch file that echoes and exits
  // with 7; waits for its exit report.
  ScriptRun runScript(WsTestClient& client) {
    const fs::path script = scripts_ / "e2e.cmd";
    writeFileForTest(script, "@echo windows-e2e-%COMPUTERNAME%-ok\r\n@exit /b 7\r\n");
    auto id = client.openSession(80, 24, "Z:" + script.string());
    if (!id) throw std::runtime_error("openSession: " + id.error().message());
    auto exit = client.expect<ExitPayload>(kTypeExit, std::chrono::seconds(60));
    if (!exit) throw std::runtime_error("exit: " + exit.error().message());
    EXPECT_EQ(exit->SessionID, *id);
    return {exit->Code, client.output(*id).Data};
  }

  TempDir scripts_;
  fs::path appData_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
  ServerInfoPayload info_;
};

TEST_F(WindowsAgent, ServesSessionsInPseudoConsoles) {
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "\u2514", std::chrono::seconds(30))) << agent_->stderrText();
  const std::string banner = agent_->stderrText();
  EXPECT_NE(banner.find("tarnwick-agent (c++23/windows)"), std::string::npos) << banner;
  EXPECT_NE(banner.find("listening on ws://0.0.0.0:" + std::to_string(port_) + "/"), std::string::npos) << banner;
  ASSERT_EQ(secret().size(), 32u);

  auto client = authenticated();
  EXPECT_EQ(info_.OS, "windows");
  // The first of pwsh.exe, powershell.exe, cmd.exe on PATH, as a full path
  // (wine ships a powershell.exe).
  ASSERT_TRUE(info_.DefaultShell);
  const std::string& shell = *info_.DefaultShell;
  EXPECT_TRUE(shell.ends_with("\\pwsh.exe") || shell.ends_with("\\powershell.exe") || shell.ends_with("\\cmd.exe"))
      << shell;
  EXPECT_EQ(shell.find(":\\"), 1u) << shell;

  // A batch file as the program: cmd /c runs it, its exit code comes back.
  auto run = runScript(*client);
  EXPECT_EQ(run.Code, 7);
}

TEST_F(WindowsAgent, SessionOutputReachesTheClient) {
  auto client = authenticated();
  auto run = runScript(*client);
  EXPECT_EQ(run.Code, 7);
  if (run.Output.find("windows-e2e-") == std::string::npos) {
    GTEST_SKIP() << "wine 8 limit: its pseudo console passes none of the program's output to the output pipe "
                    "(a child started without inherited standard handles gets no console ones), so the `echo` "
                    "is not seen; exit code 7 was (output: "
                 << run.Output.size() << " bytes)";
  }
}

// The CNG path of the seal: the agent answers a sealing offer and serves a
// sealed session. Wine before version 9 has no CNG key agreement (its
// BCryptDeriveKey is a stub); the agent then says so in its refusal, and
// the rest of the seal's CNG path is covered by the crypto and protocol
// tests on the shared vectors under wine.
TEST_F(WindowsAgent, SealsSessions) {
  ClientOptions options;
  options.Timeout = std::chrono::seconds(30);
  auto probe = WsTestClient::connect(port_, options);
  ASSERT_TRUE(probe) << probe.error().message();
  auto sealed = (*probe)->authenticateSealed(secret());
  if (!sealed && sealed.error().message().find("sealing unavailable on this agent") != std::string::npos) {
    GTEST_SKIP() << "this wine's CNG cannot agree keys: " << sealed.error().message();
  }
  ASSERT_TRUE(sealed) << sealed.error().message() << agent_->stderrText();
  EXPECT_EQ(sealed->OS, "windows");
  auto run = runScript(**probe);
  EXPECT_EQ(run.Code, 7);
}

TEST(WindowsExecutable, ServesTheBrowserPage) {
  fs::remove_all(wineAppData() / "tarnwick");
  const std::uint16_t port = freeLoopbackPort();
  ChildProcess agent(wineAgent({"--serve", "--web", "--port", std::to_string(port)}), wineOptions());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!portAccepts(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not listen; it wrote:\n"
                                                           << agent.stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string answer = rawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos)
      << answer.substr(0, 600);
  EXPECT_NE(answer.find("<script src=\"/app.js\" defer></script>"), std::string::npos);
  const std::string script = rawExchange(port, "GET /app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
  EXPECT_NE(script.find("TarnwickProtocol"), std::string::npos) << script.substr(0, 300);
  ASSERT_TRUE(agent.waitForOutput(Stream::Stderr, "\u2514", std::chrono::seconds(30))) << agent.stderrText();
  EXPECT_NE(agent.stderrText().find("\u2502 web URL: http://"), std::string::npos) << agent.stderrText();
  agent.terminate(std::chrono::milliseconds(3000));
}

TEST(WindowsExecutable, NonASCIIArgumentsAndMessagesSurviveTheWayThrough) {
  // A flag error quotes the value as given: the UTF-16 command line is read
  // as UTF-8 and the message written as UTF-8.
  ProcessResult r = runProcess(wineAgent({"serve", "-port", "Zo\u00eb-\u65e5\u672c"}), wineOptions());
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_NE(r.Stderr.find("invalid value \"Zo\u00eb-\u65e5\u672c\" for flag -port: parse error"), std::string::npos)
      << r.Stderr;
  ProcessResult config = runProcess(wineAgent({"--show-config"}), wineOptions());
  EXPECT_EQ(config.ExitCode, 0);
  EXPECT_NE(config.Stdout.find("\\AppData\\Roaming\\tarnwick\\agent.json"), std::string::npos) << config.Stdout;
}

}  // namespace
}  // namespace tarnwick::testing
