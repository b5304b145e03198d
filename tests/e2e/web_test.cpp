// serve --web: the browser client page on "/", its script and style sheet,
// their security headers, and everything else as without the flag.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "common/process.hpp"
#include "e2e_support.hpp"
#include "pairing/pairing.hpp"
#include "server/web.hpp"
#include "support/base64.hpp"
#include "support/format.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Every IPv4 address of this machine's interfaces but the loopback ones.
std::set<std::string> localAddresses() {
  std::set<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    boost::asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) found.insert(address.to_string());
  }
  freeifaddrs(list);
  return found;
}

std::string get(std::uint16_t port, const std::string& method, const std::string& target) {
  return rawExchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string header(const std::string& answer, const std::string& name) {
  std::smatch match;
  std::regex pattern("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  return std::regex_search(answer, match, pattern) ? match[1].str() : "<missing>";
}

std::string body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(WebPage, PagePathsAreServedWithTheirSecurityHeaders) {
  AgentProcess agent(AgentOptions().args({"--web"}));
  struct Case {
    std::string target;
    std::string contentType;
    std::string contains;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/app.js\" defer></script>"},
      {"/?from=phone", "text/html; charset=utf-8", "<link rel=\"stylesheet\" href=\"/app.css\">"},
      {"/app.js", "text/javascript; charset=utf-8", "TarnwickProtocol"},
      {"/app.css", "text/css; charset=utf-8", ".xterm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = get(agent.port(), "GET", c.target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(header(answer, "Content-Type"), c.contentType);
    EXPECT_EQ(header(answer, "Content-Security-Policy"), kWebContentSecurityPolicy);
    EXPECT_EQ(header(answer, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(answer, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
    EXPECT_NE(body(answer).find(c.contains), std::string::npos);
    EXPECT_EQ(std::to_string(body(answer).size()), header(answer, "Content-Length"));
    // No source map is asked for: the agent would not have it.
    EXPECT_EQ(body(answer).find("sourceMappingURL"), std::string::npos);
  }
  // The policy admits no inline script, connects only to the origin, and
  // loads no image or font (the page has none).
  const std::string policy(kWebContentSecurityPolicy);
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos);
  EXPECT_TRUE(policy.starts_with("default-src 'none';"));
  EXPECT_EQ(policy.find("img-src"), std::string::npos);
  EXPECT_EQ(policy.find("font-src"), std::string::npos);

  std::string head = get(agent.port(), "HEAD", "/");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(body(get(agent.port(), "GET", "/")).size()));
  EXPECT_EQ(body(head), "");

  // Every other path and method keeps the text answer.
  for (const auto& [method, target, path] : {std::tuple{"GET", "/index.html", "/index.html"},
                                             std::tuple{"GET", "/app.js/", "/app.js/"},
                                             // (the hub's installable app files)
                                             std::tuple{"GET", "/sw.js", "/sw.js"},
                                             std::tuple{"GET", "/manifest.webmanifest", "/manifest.webmanifest"},
                                             std::tuple{"DELETE", "/", "/"}}) {
    std::string answer = get(agent.port(), method, target);
    EXPECT_EQ(body(answer), std::string("tarnwick-agent \u2014 websocket endpoint at ") + path + "\n") << answer;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), kTextContentSecurityPolicy);
  }
  // The WebSocket endpoint on "/" is unchanged.
  EXPECT_TRUE(mustConnect(agent)->authenticate(agent.secret()));
}

// While the page is served, no text answer may be taken for a page or a
// script of its origin; without the page the answers stay as they were.
TEST(WebPage, TextAnswersCarryNosniffAndAnEmptyPolicy) {
  AgentProcess web(AgentOptions().args({"--web"}));
  AgentProcess plain;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    bool alsoWithoutPage;  // false: accepted as a WebSocket there
  };
  const Case cases[] = {
      {"text line", "GET /%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200", true},
      {"malformed request", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "400", true},
      {"handshake without a key", upgrade + "\r\n", "400", true},
      {"foreign origin",
       upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n", "403",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = rawExchange(web.port(), c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff") << answer;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), kTextContentSecurityPolicy) << answer;
    if (!c.alsoWithoutPage) continue;
    answer = rawExchange(plain.port(), c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "<missing>") << answer;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "<missing>") << answer;
  }
}

// While the page is served, a browser may open the WebSocket only from the
// page itself: the Origin must be http:// and the Host the request came
// to. Without the page any Origin is accepted (the proof decides).
TEST(WebPage, UpgradesFromOtherOriginsAreRefusedWhileThePageIsServed) {
  AgentProcess web(AgentOptions().args({"--web"}));
  AgentProcess plain;
  struct Case {
    const char* name;
    bool page;
    std::string origin;  // empty: none sent
    std::string host;    // empty: the client's own, 127.0.0.1:port
    bool accepted;
  };
  const std::string port = std::to_string(web.port());
  const std::string other = std::to_string(web.port() == 65535 ? 1 : web.port() + 1);
  const Case cases[] = {
      {"no Origin", true, "", "", true},
      {"the page's own", true, "http://127.0.0.1:" + port, "", true},
      {"own, in capitals", true, "HTTP://LOCALHOST:" + port, "localhost:" + port, true},
      {"another name for the address", true, "http://localhost:" + port, "", false},
      {"https", true, "https://127.0.0.1:" + port, "", false},
      {"another port", true, "http://127.0.0.1:" + other, "", false},
      {"another site", true, "http://evil.example", "", false},
      {"a trailing slash", true, "http://127.0.0.1:" + port + "/", "", false},
      {"opaque", true, "null", "", false},
      {"without the page: another site", false, "http://evil.example", "", true},
      {"without the page: opaque", false, "null", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess& agent = c.page ? web : plain;
    ClientOptions options;
    if (!c.origin.empty()) options.header("Origin", c.origin);
    if (!c.host.empty()) options.header("Host", c.host);
    int status = 0;
    auto client = WsTestClient::connect(agent.port(), options, &status);
    if (c.accepted) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_TRUE((*client)->authenticate(agent.secret()));
    } else {
      EXPECT_FALSE(client);
      EXPECT_EQ(status, 403);
      EXPECT_TRUE(agent.waitForLog("ws accept: request Origin " + quote(c.origin) +
                                       " refused: only the page this agent serves may connect",
                                   5s))
          << agent.log();
    }
  }
}

TEST(WebPage, WithoutTheFlagSlashIsTheTextAnswer) {
  AgentProcess agent;
  std::string answer = get(agent.port(), "GET", "/");
  EXPECT_EQ(body(answer), "tarnwick-agent \u2014 websocket endpoint at /\n") << answer;
  EXPECT_EQ(body(get(agent.port(), "GET", "/app.js")), "tarnwick-agent \u2014 websocket endpoint at /app.js\n");
  EXPECT_EQ(agent.log().find("web URL"), std::string::npos);
}

// The URL that the banner and --show-pairing print: this machine's LAN
// address (not "localhost"), the port, the secret in the fragment.
void expectWebURL(const std::string& text, std::uint16_t port, const Bytes& secret) {
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, std::regex("http://([^:/]+):([0-9]+)/#s=([A-Za-z0-9_-]+)\n")))
      << text;
  auto addresses = localAddresses();
  if (addresses.empty()) {
    EXPECT_EQ(match[1].str(), hostname());
  } else {
    EXPECT_TRUE(addresses.contains(match[1].str())) << match[1].str();
  }
  EXPECT_EQ(match[2].str(), std::to_string(port));
  EXPECT_EQ(decodePairingSecret(match[3].str()).value_or(Bytes{}), secret);
  EXPECT_EQ(match[3].str().size(), 43u);
}

TEST(WebPage, BannerAndShowPairingPrintTheWebURL) {
  AgentProcess agent(AgentOptions().args({"--web"}));
  std::string log = agent.log();
  auto line = log.find("\u2502 web URL: http://");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_LT(log.find("\u2502 pair URL: "), line);
  expectWebURL(log.substr(line), agent.port(), agent.secret());

  ProcessOptions options;
  options.Env = {{"APPDATA", agent.appData()}};
  auto shown = runTarnwick({"--show-pairing", "--web", "--port", "7001"}, options);
  EXPECT_EQ(shown.ExitCode, 0) << shown.Stderr;
  auto newline = shown.Stdout.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(shown.Stdout.substr(0, newline + 1), pairingURL(hostname(), 7001, agent.secret()) + "\n");
  expectWebURL(shown.Stdout.substr(newline + 1), 7001, agent.secret());
  EXPECT_EQ(runTarnwick({"--show-pairing"}, options).Stdout.find("http://"), std::string::npos);
}

// In backend mode the banner names the page without the backend-issued
// secret, which is never printed: the page asks for it.
TEST(WebPage, BackendModeBannerLeavesTheSecretOut) {
  Bytes issued(32);
  for (std::size_t i = 0; i < issued.size(); ++i) issued[i] = static_cast<std::uint8_t>(i * 11 + 250);
  const std::string config = R"({"backendUrl":"http://127.0.0.1:9","machineId":"m-42","machineName":"office pc",)"
                             R"("agentToken":"token","pairingSecret":")" +
                             base64Encode(issued) + R"("})";
  AgentProcess agent(AgentOptions().args({"--web"}).file("tarnwick/agent.json", config));
  std::string log = agent.log();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex("\u2502 web URL: ([^\n]*)\n"))) << log;
  EXPECT_TRUE(std::regex_match(match[1].str(), std::regex("http://[^:/#]+:" + std::to_string(agent.port()) + "/")))
      << match[1].str();
  std::string standard = base64Encode(issued);
  standard.erase(standard.find_last_not_of('=') + 1);
  for (const auto& form : {standard, base64URLEncode(issued)}) EXPECT_EQ(log.find(form), std::string::npos) << form;
  EXPECT_TRUE(mustConnect(agent)->authenticate(issued));
}

TEST(WebPage, WebWithInsecureIsRefusedAtStart) {
  for (const auto& args : {std::vector<std::string>{"--web", "--insecure"},
                           std::vector<std::string>{"--insecure", "-web=true"}}) {
    AgentProcess agent(AgentOptions().args(args).noWait());
    auto result = agent.wait(10s);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Stderr,
              "serve: -web cannot be used with -insecure: the page would give a shell to anyone who reaches it "
              "without authentication\n");
  }
}

}  // namespace
}  // namespace tarnwick::testing
