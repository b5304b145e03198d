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
  // The policy admits no inline script and connects only to the origin.
  EXPECT_NE(std::string(kWebContentSecurityPolicy).find("script-src 'self';"), std::string::npos);
  EXPECT_NE(std::string(kWebContentSecurityPolicy).find("connect-src 'self';"), std::string::npos);

  std::string head = get(agent.port(), "HEAD", "/");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(body(get(agent.port(), "GET", "/")).size()));
  EXPECT_EQ(body(head), "");

  // Every other path and method keeps the text answer.
  for (const auto& [method, target, path] : {std::tuple{"GET", "/index.html", "/index.html"},
                                             std::tuple{"GET", "/app.js/", "/app.js/"},
                                             std::tuple{"DELETE", "/", "/"}}) {
    std::string answer = get(agent.port(), method, target);
    EXPECT_EQ(body(answer), std::string("tarnwick-agent \u2014 websocket endpoint at ") + path + "\n") << answer;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "<missing>");
  }
  // The WebSocket endpoint on "/" is unchanged.
  EXPECT_TRUE(mustConnect(agent)->authenticate(agent.secret()));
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
