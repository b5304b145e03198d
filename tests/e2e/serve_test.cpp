// The serve command and its listener: modes and secrets, the banner, fatal
// ends, plain HTTP, the WebSocket handshake and transport limits, and bad
// input on a live connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/e2e_support.hpp"
#include "pairing/pairing.hpp"
#include "commands/serve.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The IPv4 address a socket listens on at port, from the kernel's table of
// TCP sockets; empty when none does.
std::string listeningAddress(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // headings
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    // The address in the machine's byte order of the network-order bytes.
    std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &raw, 4);
    return boost::asio::ip::address_v4(bytes).to_string();
  }
  return "";
}

// An IPv4 address of this machine outside the loopback range, if it has one.
std::optional<std::string> nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    boost::asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) found = address.to_string();
  }
  freeifaddrs(list);
  return found;
}

bool tcpConnects(const std::string& address, std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4(address), port}, ec);
  return !ec;
}

std::string configJSON(std::string_view pairingSecret) {
  return R"({"backendUrl":"http://127.0.0.1:9","machineId":"m-42","machineName":"office pc",)"
         R"("agentToken":"token","pairingSecret":")" +
         std::string(pairingSecret) + R"("})";
}

TEST(Serve, LegacyModeCreatesTheSecretAndPrintsThePairingBanner) {
  AgentProcess agent;
  Bytes secret = agent.secret();
  ASSERT_EQ(secret.size(), 32u);
  auto mode = std::filesystem::status(std::filesystem::path(agent.appData()) / "tarnwick" / "secret.bin").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::string port = std::to_string(agent.port());
  std::string banner = "\n\u250c\u2500 tarnwick-agent (c++23/linux) " + repeat("\u2500", 34) + "\n" +
                       "\u2502 listening on ws://0.0.0.0:" + port + "/\n" +
                       "\u2502 auth: required\n" +
                       "\u2502 sealing: offered (clients that do not seal are served in clear)\n" +
                       "\u2502 secret: self-generated (peer-to-peer)\n" +
                       "\u2502 pair URL: " + pairingURL(hostname(), agent.port(), secret) + "\n" +
                       "\u2514" + repeat("\u2500", 62) + "\n\n";
  EXPECT_EQ(agent.log(), banner);

  // A restarted agent keeps the same secret, so paired devices keep working.
  agent.stop();
  AgentProcess again(AgentOptions().env("APPDATA", agent.appData()));
  EXPECT_NE(again.log().find(pairingURL(hostname(), again.port(), secret)), std::string::npos) << again.log();
}

TEST(Serve, EmptyPairingSecretInTheConfigurationMeansLegacyMode) {
  AgentProcess agent(AgentOptions().file("tarnwick/agent.json", configJSON("")));
  EXPECT_NE(agent.log().find("self-generated (peer-to-peer)"), std::string::npos);
  EXPECT_EQ(agent.log().find("relay:"), std::string::npos);
  EXPECT_EQ(agent.secret().size(), 32u);
  EXPECT_TRUE(mustConnect(agent)->authenticate(agent.secret()));
}

TEST(Serve, BackendModeUsesTheIssuedSecret) {
  Bytes issued(32);
  for (std::size_t i = 0; i < issued.size(); ++i) issued[i] = static_cast<std::uint8_t>(i * 7 + 3);
  AgentProcess agent(
      AgentOptions().args({"--insecure"}).file("tarnwick/agent.json", configJSON(base64Encode(issued))));
  std::string log = agent.log();
  EXPECT_NE(log.find("\u2502 auth: DISABLED (--insecure)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\u2502 secret: backend-issued (machine \"office pc\")\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\u2502 machine id: m-42\n\u2502 relay: connecting to backend (used for cellular reach)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pair URL"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(agent.appData()) / "tarnwick" / "secret.bin"));
  EXPECT_TRUE(mustConnect(agent)->authenticate(issued));
}

TEST(Serve, FatalStarts) {
  struct Case {
    const char* name;
    AgentOptions options;
    std::string logLine;
  };
  Bytes sixteen(16, 9);
  std::vector<Case> cases;
  cases.push_back({"secret of 16 bytes",
                   AgentOptions().file("tarnwick/agent.json", configJSON(base64Encode(sixteen))),
                   "config has malformed pairingSecret"});
  cases.push_back({"secret not base64",
                   AgentOptions().file("tarnwick/agent.json", configJSON("not base64!")),
                   "config has malformed pairingSecret"});
  cases.push_back({"port out of range", AgentOptions().args({"--port", "70000"}), "invalid port"});
  // The limits that tests adjust are checked, not silently ignored.
  for (const char* limits : {"auth=0s", "ping=5", "pending=-1", "wait=1s", "auth=1s,,ping=1s"}) {
    cases.push_back({limits, AgentOptions().env(kServeLimitsVariable, limits),
                     std::string(kServeLimitsVariable) + ": invalid setting "});
  }
  // A secret folder that cannot be created: APPDATA names a file.
  cases.push_back({"secret cannot be created", AgentOptions().file("tarnwick", "a file"), "secret: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.options.noWait();
    AgentProcess agent(c.options);
    auto result = agent.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Stderr.find(c.logLine), std::string::npos) << result.Stderr;
  }
}

TEST(Serve, PortInUseEndsTheSecondAgentAfterItsBanner) {
  AgentProcess first;
  AgentProcess second(AgentOptions().port(first.port()).noWait());
  auto result = second.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.ExitCode, 1);
  auto banner = result.Stderr.find("listening on ws://0.0.0.0:" + std::to_string(first.port()));
  auto error = result.Stderr.find("listen tcp 0.0.0.0:" + std::to_string(first.port()) + ": bind: ");
  ASSERT_NE(banner, std::string::npos) << result.Stderr;
  ASSERT_NE(error, std::string::npos) << result.Stderr;
  EXPECT_LT(banner, error);
  // The first agent is unaffected.
  EXPECT_TRUE(mustConnect(first)->authenticate(first.secret()));
}

TEST(Serve, PlainRequestsGetTheTextAnswer) {
  AgentProcess agent;
  struct Case {
    std::string request;
    std::string path;
  };
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "/status"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "/"},
      {"GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "/a b"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", "/x"},
      // An empty Upgrade header is not an upgrade.
      {"GET /u HTTP/1.1\r\nHost: x\r\nUpgrade: \r\nConnection: close\r\n\r\n", "/u"},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(agent.port(), c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    std::string body = "tarnwick-agent \u2014 websocket endpoint at " + c.path + "\n";
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), body.size())), body) << answer;
  }
  // Two requests on one kept-alive connection are both answered.
  std::string twice = rawExchange(agent.port(),
                                  "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(twice.find("endpoint at /one\n"), std::string::npos) << twice;
  EXPECT_NE(twice.find("endpoint at /two\n"), std::string::npos) << twice;
}

TEST(Serve, RequestsWithABodyAreAnsweredAtOnceAndClosed) {
  AgentProcess agent;
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      // The body never comes; the client keeps the connection open.
      {"stalled body", "POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"stalled chunked body", "POST /stalled HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      // More than a mebibyte of body: answered, not reset.
      {"large body", "PUT /large HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
                         std::string(3000000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    std::string answer = rawExchange(agent.port(), c.request, 8s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the connection was not closed";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(" websocket endpoint at /stalled\n") ||
                answer.ends_with(" websocket endpoint at /large\n"))
        << answer;
  }
}

TEST(Serve, InsecureModeListensOnLoopbackOnly) {
  AgentProcess insecure(AgentOptions().args({"--insecure"}));
  std::string port = std::to_string(insecure.port());
  EXPECT_NE(insecure.log().find("\u2502 listening on ws://127.0.0.1:" + port + "/\n"), std::string::npos)
      << insecure.log();
  EXPECT_EQ(listeningAddress(insecure.port()), "127.0.0.1");
  if (auto other = nonLoopbackAddress()) {
    EXPECT_FALSE(tcpConnects(*other, insecure.port())) << *other;
  }
  // With authentication on, every local address.
  AgentProcess secure;
  EXPECT_EQ(listeningAddress(secure.port()), "0.0.0.0");
  if (auto other = nonLoopbackAddress()) {
    EXPECT_TRUE(tcpConnects(*other, secure.port())) << *other;
  }
}

TEST(Serve, InvalidHandshakeIsRefusedAndLogged) {
  AgentProcess agent;
  std::string answer = rawExchange(agent.port(),
                                   "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer;
  EXPECT_TRUE(agent.waitForLog("ws accept: ", 5s)) << agent.log();
  // Any path serves the protocol.
  auto client = mustConnect(agent, ClientOptions().path("/any/path?x=1"));
  expectPongNext(*client);
}

TEST(Serve, SilentClientIsCutOffAfterTheHeaderLimit) {
  AgentProcess agent;
  auto started = std::chrono::steady_clock::now();
  std::string answer = rawExchange(agent.port(), "GET / HTTP/1.1\r\n", 30s);
  EXPECT_TRUE(answer.empty()) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s) << "the connection was not closed";
}

TEST(Serve, MessagesOverOneMebibyteCloseTheConnectionWith1009) {
  AgentProcess agent;
  auto bystander = mustAuthenticate(agent);
  auto id = mustOpen(*bystander);
  for (auto kind : {MessageKind::Text, MessageKind::Binary}) {
    auto client = mustAuthenticate(agent);
    // Exactly 1 MiB is still a message: text gets "bad json", binary is dropped.
    std::string limit(kMaxMessageBytes, 'x');
    ASSERT_TRUE(kind == MessageKind::Text ? client->sendText(limit) : client->sendBinary(asBytes(limit)));
    if (kind == MessageKind::Text) expectError(*client, "bad json");
    expectPongNext(*client);
    std::string over(kMaxMessageBytes + 1, 'x');
    // The agent may close before the whole message is written.
    (void)(kind == MessageKind::Text ? client->sendText(over) : client->sendBinary(asBytes(over)));
    EXPECT_TRUE(client->waitForEnd(10s));
    EXPECT_EQ(client->peerCloseStatus(), std::optional<std::uint16_t>(kCloseTooBig)) << client->endReason();
  }
  EXPECT_TRUE(agent.waitForLog("ws read: ", 5s));
  ASSERT_TRUE(bystander->sendInput(id, "echo alive$((1+1))\n"));
  EXPECT_TRUE(bystander->waitForOutput(id, "alive2", 10s));
}

TEST(Serve, InsecureModeRefusesBrowserOrigins) {
  AgentProcess agent(AgentOptions().args({"--insecure"}));
  EXPECT_NE(agent.log().find("\u2502 auth: DISABLED (--insecure)\n"), std::string::npos);
  int status = 0;
  auto browser = WsTestClient::connect(agent.port(), ClientOptions().header("Origin", "https://evil.example"), &status);
  EXPECT_FALSE(browser);
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(agent.waitForLog("ws accept: request Origin \"https://evil.example\"", 5s)) << agent.log();

  // Without an Origin, no authentication is needed...
  auto client = mustConnect(agent);
  auto id = mustOpen(*client);
  ASSERT_TRUE(client->sendInput(id, "echo open$((1+2))\n"));
  EXPECT_TRUE(client->waitForOutput(id, "open3", 10s));
  // ...but a wrong proof is still refused and closes the connection.
  ASSERT_TRUE(client->send(kTypeAuth, makeAuthPayload(Bytes(32, 5), "d", "n", 1)));
  ASSERT_TRUE(client->expectType(kTypeAuthFail));
  EXPECT_TRUE(client->waitForEnd(5s));
}

TEST(Serve, WithAuthenticationOnTheOriginIsNotChecked) {
  AgentProcess agent;
  auto client = WsTestClient::connect(agent.port(), ClientOptions().header("Origin", "https://any.example"));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->authenticate(agent.secret()));
}

TEST(Serve, BadInputIsAnsweredOrDroppedAndTheAgentServesOn) {
  AgentProcess agent;
  auto bystander = mustAuthenticate(agent);
  auto id = mustOpen(*bystander);
  auto client = mustAuthenticate(agent);

  const std::string notEnvelopes[] = {
      "",         "hello",      "[]",          "[1,2]",          "1",
      "\"text\"", "null",       "true",        R"({"type":1})",  R"({"type":null})",
      R"({"type":["ping"]})",   R"({"type":"ping")",             "{\"type\":\"ping\"}}",
      "\x01\x02\x03",
  };
  for (const auto& text : notEnvelopes) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(client->sendText(text));
    expectError(*client, "bad json");
  }
  // A missing type reads as the empty type, which no message has.
  for (const std::string text : {"{}", R"({"payload":{}})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(client->sendText(text));
    expectError(*client, R"(unsupported message type "" (agent may need updating))");
  }
  // Types are exact; keys are not.
  ASSERT_TRUE(client->sendText(R"({"type":"Ping"})"));
  expectError(*client, R"(unsupported message type "Ping" (agent may need updating))");
  ASSERT_TRUE(client->sendText("{\"type\":\"a\\\"b\\n\"}"));
  expectError(*client, R"(unsupported message type "a\"b\n" (agent may need updating))");
  // Long types are quoted up to 64 bytes, never cutting a character apart.
  struct Cut {
    std::string type;  // as written in the JSON text
    std::string shown;
  };
  const Cut cuts[] = {
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), "\"" + std::string(64, 'a') + "\"..."},
      {std::string(63, 'a') + "\u00e9", "\"" + std::string(63, 'a') + "\"..."},
      {std::string(62, 'a') + "\u00e9b", "\"" + std::string(62, 'a') + "\u00e9\"..."},
      {repeat("\\u0001", 65), "\"" + repeat("\\x01", 64) + "\"..."},
  };
  for (const auto& cut : cuts) {
    ASSERT_TRUE(client->sendText("{\"type\":\"" + cut.type + "\"}"));
    expectError(*client, "unsupported message type " + cut.shown + " (agent may need updating)");
  }
  ASSERT_TRUE(client->sendText(R"({"TYPE":"ping"})"));
  ASSERT_TRUE(client->expectType(kTypePong));
  // Wrong payload shapes decode as far as they go.
  ASSERT_TRUE(client->sendText(R"({"type":"resize","payload":[1,2,3]})"));
  ASSERT_TRUE(client->sendText(R"({"type":"tmuxKill","payload":{"name":7}})"));
  expectError(*client, "tmux session name is required");

  // Binary messages of every short length and frame type are dropped.
  for (int length = 0; length <= 24; ++length) {
    for (std::uint8_t type : {0x00, 0x01, 0x02, 0x7f, 0xff}) {
      Bytes message(length, 0xAB);
      if (length > 0) message[0] = type;
      ASSERT_TRUE(client->sendBinary(message));
    }
  }
  // Input for ids that do not exist.
  for (std::uint32_t unknown : {0u, id + 1000, 0xFFFFFFFFu}) ASSERT_TRUE(client->sendInput(unknown, "x\n"));
  expectPongNext(*client);

  // Invalid UTF-8 in a text message fails that connection at the WebSocket
  // layer (status 1007); nothing else is affected.
  auto broken = mustAuthenticate(agent);
  ASSERT_TRUE(broken->sendText("{\"type\":\"\xff\xfe\"}"));
  EXPECT_TRUE(broken->waitForEnd(5s));
  EXPECT_EQ(broken->peerCloseStatus(), std::optional<std::uint16_t>(1007));

  expectPongNext(*client);
  ASSERT_TRUE(bystander->sendInput(id, "echo fine$((2+2))\n"));
  EXPECT_TRUE(bystander->waitForOutput(id, "fine4", 10s));
}

}  // namespace
}  // namespace tarnwick::testing
