// The Windows executable's backend link under wine, against the fake backend
// on 127.0.0.1 (plain http://): login saving the record, logout, a
// logged-in agent beating at once and pushing a bell rung in a cmd session,
// a phone-like client reaching a cmd session only through the relay, a
// spare link dialled when the backend offers more than one, a relay link
// left with "ping timeout" when the backend stops answering pings (over
// ws:// and over wss:// with Schannel), one dialled through the proxy that
// the user's settings name, and wss:// links refused for an untrusted
// authority or a certificate of another name.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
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
    serve(backend_.baseURL());
  }

  // Starts `serve` (after stopping an agent already started) logged in to
  // the backend at backendURL.
  void serve(const std::string& backendURL) {
    if (agent_) agent_->terminate(3000ms);
    fs::create_directories(configFile().parent_path());
    writeFileForTest(configFile(), loggedInConfig(backendURL));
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

// A backend that completes the handshake and then answers nothing, pings
// included, while it keeps TCP up.
class WindowsServingAgentWithDeafBackend : public WindowsServingAgent {
 protected:
  void SetUp() override {
    backend_.deafenAgents(true);
    WindowsServingAgent::SetUp();
  }
};

TEST_F(WindowsServingAgentWithDeafBackend, RelayLinkEndsWithPingTimeoutWithin35Seconds) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend_.port()) + "/agent/ws";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] connected to " + url, 60s)) << agent_->stderrText();
  const auto connected = std::chrono::steady_clock::now();
  // One ping 25 s in, the close 10 s after it (what the test sees may lag
  // the agent's connect by wine's pace).
  auto closeSent = [&] {
    for (const auto& [opcode, payload] : clientFrames(backend_.agentBytes())) {
      if (opcode == 0x8) return true;
    }
    return false;
  };
  while (!closeSent() && std::chrono::steady_clock::now() - connected < 60s) std::this_thread::sleep_for(100ms);
  const auto took = std::chrono::steady_clock::now() - connected;
  ASSERT_TRUE(closeSent()) << agent_->stderrText();
  EXPECT_GE(took, 30s);
  EXPECT_LE(took, 37s);
  // The link ends once the closing handshake has had its time, and the
  // log names the reason.
  const std::string ended = "[relay] disconnected after ";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, ended, 30s)) << agent_->stderrText();
  const std::string log = agent_->stderrText();
  const std::size_t line = log.find(ended);
  const std::string rest = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(rest.find("s: ping timeout (retry in "), std::string::npos) << rest;

  auto frames = clientFrames(backend_.agentBytes());
  ASSERT_EQ(frames.size(), 2u) << backend_.agentBytes().size() << " bytes from the agent";
  EXPECT_EQ(frames[0].first, 0x9);  // the ping
  EXPECT_EQ(frames[1].first, 0x8);  // the close: 1008 "ping timeout"
  EXPECT_EQ(frames[1].second, std::string("\x03\xf0", 2) + "ping timeout");
}

// An HTTP proxy on 127.0.0.1 that opens CONNECT tunnels and refuses every
// other request, noting each request line.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::make_shared<Socket>(std::move(socket))), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Socket> client) {
    std::string head;
    auto [readError, n] = co_await boost::asio::async_read_until(*client, boost::asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (readError) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    const std::size_t colon = line.rfind(':');
    const std::size_t space = line.rfind(' ');
    auto upstream = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    if (line.starts_with("CONNECT ") && colon != std::string::npos && space > colon) {
      const std::string host = line.substr(8, colon - 8);
      const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, space - colon - 1)));
      boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(host, ec), port);
      if (!ec) std::tie(ec) = co_await upstream->async_connect(target, kTuple);
    } else {
      ec = boost::asio::error::operation_not_supported;
    }
    const std::string answer = ec ? "HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                  : "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [writeError, written] = co_await boost::asio::async_write(*client, boost::asio::buffer(answer), kTuple);
    if (ec || writeError) co_return;
    head.erase(0, n);  // (bytes after the request, none expected)
    if (!head.empty()) co_await boost::asio::async_write(*upstream, boost::asio::buffer(head), kTuple);
    boost::asio::co_spawn(io_, pump(client, upstream), boost::asio::detached);
    co_await pump(upstream, client);
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    char chunk[8192];
    for (;;) {
      auto [e, n] = co_await from->async_read_some(boost::asio::buffer(chunk), kTuple);
      if (n > 0) {
        auto [w, m] = co_await boost::asio::async_write(*to, boost::asio::buffer(chunk, n), kTuple);
        (void)m;
        if (w) break;
      }
      if (e) break;
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The user's proxy settings in wine's registry, as Windows keeps them
// (DefaultConnectionSettings: a named proxy and its bypass list), for the
// life of the fixture.
class WindowsServingAgentBehindAProxy : public WindowsServingAgent {
 protected:
  void SetUp() override {
    // "<-loopback>": the backend is on 127.0.0.1, which is otherwise never
    // proxied.
    setProxySettings("127.0.0.1:" + std::to_string(proxy_.port()), "<-loopback>");
    WindowsServingAgent::SetUp();
  }
  void TearDown() override {
    WindowsServingAgent::TearDown();
    runProcess({"wine", "reg", "delete", kConnections, "/v", "DefaultConnectionSettings", "/f"}, wineOptions());
  }

  static void setProxySettings(const std::string& list, const std::string& bypass) {
    std::string hex;
    auto dword = [&](std::uint32_t v) {
      char out[9];
      for (int i = 0; i < 4; ++i) std::snprintf(out + 2 * i, 3, "%02x", (v >> (8 * i)) & 0xff);
      hex += out;
    };
    auto text = [&](const std::string& t) {
      dword(static_cast<std::uint32_t>(t.size()));
      for (unsigned char c : t) {
        char out[3];
        std::snprintf(out, sizeof out, "%02x", c);
        hex += out;
      }
    };
    dword(0x46);  // the settings' mark
    dword(0);     // a change counter
    dword(2);     // a named proxy; no automatic detection, no script
    text(list);
    text(bypass);
    text("");  // no script address
    ProcessResult added = runProcess({"wine", "reg", "add", kConnections, "/v", "DefaultConnectionSettings", "/t",
                                      "REG_BINARY", "/d", hex, "/f"},
                                     wineOptions());
    ASSERT_EQ(added.ExitCode, 0) << added.Stdout << added.Stderr;
  }

  static constexpr const char* kConnections =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  ConnectProxy proxy_;
};

TEST_F(WindowsServingAgentBehindAProxy, RelayGoesThroughTheProxyTunnel) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(backend_.port()) + "/agent/ws";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] connected to " + url, 60s)) << agent_->stderrText();
  ASSERT_TRUE(backend_.waitForAgents(1, 30s));
  const auto lines = proxy_.requestLines();
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(backend_.port()) + " HTTP/1.1";
  EXPECT_NE(std::find(lines.begin(), lines.end(), tunnel), lines.end()) << ::testing::PrintToString(lines);
  // The upgrade went through the tunnel with its headers.
  auto dial = backend_.requestsTo("/agent/ws").front();
  EXPECT_EQ(dial.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(dial.header("X-Machine-ID"), "m-1");
}

// Lower-case hex of bytes.
std::string hexOf(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

// A test authority in the current user's root certificate store of wine's
// registry (as an administrator adds a company's authority), for the life
// of the object.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "r"), std::fclose);
    if (!file) throw std::runtime_error("cannot open " + pemFile);
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) throw std::runtime_error("no certificate in " + pemFile);
    const int length = i2d_X509(certificate.get(), nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* at = der.data();
    i2d_X509(certificate.get(), &at);
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int sha1Length = 0;
    EVP_Digest(der.data(), der.size(), sha1, &sha1Length, EVP_sha1(), nullptr);
    std::string thumbprint = hexOf(sha1, sha1Length);
    for (char& c : thumbprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key_ = std::string(kRoot) + "\\" + thumbprint;
    // The store keeps each certificate as its properties, serialized: the
    // encoded certificate is property 32 (id, a reserved 1, size, bytes).
    auto le32 = [](std::uint32_t v) {
      const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      return hexOf(bytes, 4);
    };
    const std::string blob = le32(32) + le32(1) + le32(static_cast<std::uint32_t>(der.size())) + hexOf(der.data(), der.size());
    ProcessResult added =
        runProcess({"wine", "reg", "add", key_, "/v", "Blob", "/t", "REG_BINARY", "/d", blob, "/f"}, wineOptions());
    if (added.ExitCode != 0) throw std::runtime_error("reg add: " + added.Stdout + added.Stderr);
  }
  ~TrustedAuthority() { runProcess({"wine", "reg", "delete", key_, "/f"}, wineOptions()); }

 private:
  static constexpr const char* kRoot = "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates";
  std::string key_;
};

// wss:// links: a TLS backend whose certificate names localhost and
// 127.0.0.1, and one whose certificate names another host, both issued by
// authorities that each test trusts or not.
class WindowsServingAgentOverTls : public WindowsServingAgent {
 protected:
  void SetUp() override { WindowsBackendLink::SetUp(); }

  static std::string relayURL(const FakeBackend& backend) {
    return "wss://localhost:" + std::to_string(backend.port()) + "/agent/ws";
  }

  FakeBackend tls_{FakeBackendOptions{true}};
  FakeBackend misnamed_{FakeBackendOptions{true, {"elsewhere.example"}}};
};

TEST_F(WindowsServingAgentOverTls, SilentBackendIsLeftWithPingTimeout) {
  TrustedAuthority trusted(tls_.authorityFile());
  tls_.deafenAgents(true);
  serve(tls_.baseURL());
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] connected to " + relayURL(tls_), 60s))
      << agent_->stderrText();
  auto dial = tls_.requestsTo("/agent/ws").front();
  EXPECT_EQ(dial.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(dial.header("X-Machine-ID"), "m-1");
  // Requests take the same TLS: the first beat arrived.
  EXPECT_TRUE(tls_.waitForRequests("/machines/m-1/heartbeat", 1, 30s)) << agent_->stderrText();
  // (The backend keeps what arrived after TLS: the frames themselves.) A
  // ping 25 s in, and the close 10 s after it went unanswered.
  std::vector<std::pair<int, std::string>> frames;
  const auto linked = std::chrono::steady_clock::now();
  for (int i = 0; i < 600 && frames.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    frames = clientFrames(tls_.agentBytes());
  }
  const auto closedAfter = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - linked);
  ASSERT_EQ(frames.size(), 2u) << tls_.agentBytes().size() << " bytes from the agent";
  EXPECT_EQ(frames[0].first, 0x9);
  EXPECT_EQ(frames[1].first, 0x8);
  EXPECT_EQ(frames[1].second, std::string("\x03\xf0", 2) + "ping timeout");
  EXPECT_GE(closedAfter.count(), 33);
  EXPECT_LE(closedAfter.count(), 36);
  // The agent waits a little for the close's answer, then dials again.
  const std::string ended = "[relay] disconnected after ";
  ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, ended, 60s)) << agent_->stderrText();
  const std::string log = agent_->stderrText();
  EXPECT_NE(log.find("s: ping timeout (retry in ", log.find(ended)), std::string::npos) << log.substr(log.find(ended));
}

TEST_F(WindowsServingAgentOverTls, CertificatesThatDoNotHoldAreRefused) {
  struct Case {
    const char* name;
    const FakeBackend& backend;
    bool trust;
    std::string complaint;
  };
  const Case cases[] = {
      {"authority not trusted", tls_, false, "dial: tls: certificate verify failed: unknown authority"},
      {"certificate for another name", misnamed_, true, "dial: tls: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TrustedAuthority> trusted;
    if (c.trust) trusted.emplace(c.backend.authorityFile());
    serve(c.backend.baseURL());
    ASSERT_TRUE(agent_->waitForOutput(Stream::Stderr, "[relay] disconnected after ", 60s)) << agent_->stderrText();
    const std::string log = agent_->stderrText();
    EXPECT_NE(log.find(c.complaint), std::string::npos) << log;
    EXPECT_EQ(log.find("[relay] connected"), std::string::npos) << log;
    EXPECT_TRUE(c.backend.requestsTo("/agent/ws").empty());
  }
}

}  // namespace
}  // namespace tarnwick::testing
