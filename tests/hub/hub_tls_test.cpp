// The hub serving HTTPS and WSS itself, with a certificate from a test
// authority that the agent, the attach client and the test trust through
// SSL_CERT_FILE alone: "tarnwick login", the relay link of "tarnwick serve"
// and "tarnwick attach" all verify it. The certificate is replaced on
// SIGHUP while the agent's link stays up, and nothing secret reaches the
// hub's log along the way.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/test_authority.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Puts an issued certificate where the hub reads its own.
void install(const IssuedCertificate& issued, const fs::path& cert, const fs::path& key) {
  fs::copy_file(issued.CertificateFile, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(issued.KeyFile, key, fs::copy_options::overwrite_existing);
}

TEST(HubTls, LoginRelayAndAttachOverTlsWithACertificateReloadedOnSighup) {
  TestAuthority authority;
  const IssuedCertificate first = authority.issue({"127.0.0.1"}, "hub-first");
  const IssuedCertificate second = authority.issue({"127.0.0.1"}, "hub-second");
  TempDir tls;
  const fs::path cert = tls / "hub.pem", key = tls / "hub.key";
  install(first, cert, key);
  // The test authority is the only one trusted, by this process and by
  // every tarnwick it starts.
  TempDir noAuthorities;
  ScopedEnv trust({{"SSL_CERT_FILE", authority.authorityFile()}, {"SSL_CERT_DIR", noAuthorities.path().string()}});

  HubProcess hub({"--tls-cert=" + cert.string(), "--tls-key=" + key.string()});
  const std::string password = "tls-horse-battery";
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", password));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  ASSERT_EQ(hub.baseURL(), "https://127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_EQ(servedCommonName(hub.port()), "hub-first");
  // Over TLS: browsers are told to come back over TLS only, and the
  // session cookie is a TLS-only one of this origin alone.
  auto signedIn = hubRequest("POST", hub.baseURL() + "/api/login",
                             R"({"username":"alice","password":")" + password + R"("})");
  ASSERT_EQ(signedIn.Status, 200) << signedIn.Text;
  auto header = [&](std::string_view name) {
    for (const auto& [key, value] : signedIn.Headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::string();
  };
  EXPECT_EQ(header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_TRUE(header("Set-Cookie").starts_with("__Host-tarnwick_session=")) << header("Set-Cookie");
  EXPECT_NE(header("Set-Cookie").find("; Secure"), std::string::npos) << header("Set-Cookie");
  const std::string token = jsonText(signedIn.Body, "sessionToken");
  ASSERT_FALSE(token.empty()) << hub.output();

  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
  AgentProcess agent(
      AgentOptions().env("APPDATA", appData.path().string()).env("TARNWICK_SERVE_LIMITS", "retry=100ms"));
  const std::string relayURL = "wss://127.0.0.1:" + std::to_string(hub.port()) + "/agent/ws";
  ASSERT_TRUE(agent.waitForLog("[relay] connected to " + relayURL + "\n", 15s)) << agent.log();
  auto machine = onlineMachine(hub, token);
  ASSERT_TRUE(machine.at("online").as_bool()) << boost::json::serialize(machine);

  // A new certificate on SIGHUP: connections made afterwards see it.
  install(second, cert, key);
  hub.process().signal(SIGHUP);
  ASSERT_TRUE(hub.process().waitForOutput(Stream::Stderr, "[hub] TLS certificate reloaded\n", 10s)) << hub.output();
  EXPECT_EQ(servedCommonName(hub.port()), "hub-second");
  // A file that holds no certificate is refused, and the last good one
  // goes on serving.
  writeFileForTest(cert, "not a certificate\n");
  hub.process().signal(SIGHUP);
  ASSERT_TRUE(hub.process().waitForOutput(Stream::Stderr, "[hub] TLS reload: TLS certificate " + cert.string(), 10s))
      << hub.output();
  EXPECT_EQ(servedCommonName(hub.port()), "hub-second");

  // attach over TLS, carried by the agent link made before the reloads.
  ASSERT_EQ(occurrences(agent.log(), "[relay] connected to "), 1u) << agent.log();
  {
    ScopedEnv env({{"APPDATA", appData.path().string()}});
    AttachRun attach({"office"});
    ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output();
    attach.terminal().type("echo tls-$((6*7))\r");
    ASSERT_TRUE(attach.terminal().waitFor("tls-42", 10s)) << attach.terminal().output();
    attach.terminal().type("\r~.");
    EXPECT_EQ(attach.status(), 0) << attach.terminal().output();
  }
  // The client taking the link made the agent dial the next one (a spare,
  // or the only link when the client had left by then), which verified the
  // new certificate; the client's leaving ended the link it had.
  ASSERT_TRUE(waitFor([&] { return occurrences(agent.log(), "connected to " + relayURL) == 2; }, 10s))
      << agent.log();
  EXPECT_TRUE(agent.waitForLog("[relay] link in use closed after", 10s)) << agent.log();

  agent.stop();
  ProcessResult stopped = hub.stop();
  EXPECT_EQ(stopped.ExitCode, 0) << stopped.Stderr;
  auto secrets = savedSecrets(appData.path().string());
  secrets.emplace_back("password", password);
  secrets.emplace_back("browser session token", token);
  expectNoSecretsIn(hub.output(), secrets);
}

// The time limits and the closing of a TLS connection, which the hub's own
// TLS stream keeps: a client that never starts its handshake, and one that
// never finishes its request, are both cut off at 10 s; an oversize
// request is answered with its status, and the connection then ended.
TEST(HubTls, LimitsHoldOverTls) {
  TestAuthority authority;
  const IssuedCertificate issued = authority.issue({"127.0.0.1"}, "hub");
  HubProcess hub({"--tls-cert=" + issued.CertificateFile, "--tls-key=" + issued.KeyFile});
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const unsigned short port = hub.port();

  auto silent = std::async(std::launch::async, [port] {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    const auto started = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);  // ends when the hub closes
    return std::chrono::steady_clock::now() - started;
  });
  auto unfinished = std::async(std::launch::async, [port] {
    return tlsExchange(port, "GET /api/account HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never: ", 20s);
  });

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body(1 << 20, ' ');
  const TlsExchange oversize = tlsExchange(
      port, "POST /api/login HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      10s);
  ASSERT_TRUE(oversize.Shaken);
  EXPECT_EQ(oversize.Answer.rfind("HTTP/1.1 413 ", 0), 0u) << oversize.Answer.substr(0, 200);
  EXPECT_TRUE(oversize.Ended);
  const TlsExchange fine = tlsExchange(port, "GET /api/push/key HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 10s);
  EXPECT_EQ(fine.Answer.rfind("HTTP/1.1 200 ", 0), 0u) << fine.Answer.substr(0, 200);
  EXPECT_TRUE(fine.Ended);

  const auto silentFor = silent.get();
  EXPECT_GE(silentFor, 9s);
  EXPECT_LT(silentFor, 15s);
  const TlsExchange cut = unfinished.get();
  ASSERT_TRUE(cut.Shaken);
  EXPECT_TRUE(cut.Ended);
  EXPECT_GE(cut.Took, 9s);
  EXPECT_LT(cut.Took, 15s);
}

}  // namespace
}  // namespace tarnwick::testing
