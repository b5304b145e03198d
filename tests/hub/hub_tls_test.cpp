// The hub serving HTTPS and WSS itself, with a certificate from a test
// authority that the agent, the attach client and the test trust through
// SSL_CERT_FILE alone: "tarnwick login", the relay link of "tarnwick serve"
// and "tarnwick attach" all verify it. The certificate is replaced on
// SIGHUP while the agent's link stays up, and nothing secret reaches the
// hub's log along the way.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <csignal>
#include <filesystem>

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
  const std::string token = signIn(hub, "alice", password);
  ASSERT_FALSE(token.empty());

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

}  // namespace
}  // namespace tarnwick::testing
