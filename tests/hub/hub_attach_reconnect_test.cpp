// "tarnwick attach" through the real hub when the path goes away under it:
// the hub restarted, the client's connection cut, the node holding the
// agent's link killed. The attach says the link is lost, dials again and
// resumes the same shell (a variable set before is still set), and says it
// is back. Without reconnecting it ends as it always did; refusals that will
// not change end it with their words and status 1. Also the other ends of
// the daily road: "login --backend", "serve --relay-only", and a name that
// several machines share.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <functional>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "hub/hub_support.hpp"

namespace tarnwick::testing {
namespace {

constexpr const char* kLost = "[tarnwick] connection lost; reconnecting\u2026";
constexpr const char* kBack = "[tarnwick] reconnected";

// Whether anything takes a TCP connection on this loopback port.
bool portOpen(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The id of the account's machine of that name, or "".
std::string idOf(HubProcess& hub, const std::string& token, const std::string& name) {
  auto list = hubRequest("GET", hub.baseURL() + "/machines", "", token);
  if (!list.Body.is_object() || !list.Body.as_object().contains("machines")) return "";
  for (const auto& m : list.Body.as_object().at("machines").as_array()) {
    if (jsonText(m, "name") == name) return jsonText(m, "id");
  }
  return "";
}

// An account with the machine "office" paired by "tarnwick login" and its
// agent linked (dialling again 100 ms after a lost link); attach runs from
// the installation of a second machine, "laptop", whose backend address a
// test may point elsewhere (a front, another node).
class AttachAgain : public ::testing::Test {
 protected:
  void startOn(HubProcess& agentHub, const std::string& agentBackend = "") {
    token = signIn(agentHub, "alice", "alice-password-1");
    ASSERT_FALSE(token.empty());
    auto office = pairMachine(agentHub, officeData.path().string(), token, "office");
    ASSERT_EQ(office.ExitCode, 0) << office.Stdout << office.Stderr;
    auto laptop = pairMachine(agentHub, laptopData.path().string(), token, "laptop");
    ASSERT_EQ(laptop.ExitCode, 0) << laptop.Stdout << laptop.Stderr;
    if (!agentBackend.empty()) {
      ASSERT_NO_FATAL_FAILURE(setBackendURL(officeData.path().string(), agentBackend));
    }
    startAgent();
  }

  void startAgent() {
    agent = std::make_unique<AgentProcess>(
        AgentOptions().env("APPDATA", officeData.path().string()).env("TARNWICK_SERVE_LIMITS", "retry=100ms"));
    ASSERT_TRUE(agent->waitForLog("[relay] connected to ws://", 15s)) << agent->log();
  }

  // attach "office" from the laptop, with a variable set in its shell.
  std::unique_ptr<AttachRun> attachWithMark(std::vector<std::string> args = {"office"}) {
    ScopedEnv env({{"APPDATA", laptopData.path().string()}});
    auto run = std::make_unique<AttachRun>(args);
    EXPECT_TRUE(run->terminal().waitFor("attached to \"office\"", 20s)) << run->terminal().output();
    run->terminal().type("MARK=kept$((6*7)); echo set-$((1+1))\r");
    EXPECT_TRUE(run->terminal().waitFor("set-2", 10s)) << run->terminal().output();
    return run;
  }

  // The same shell after the link came back: the variable is still there,
  // then tilde, full stop leaves with its line and status 0.
  void expectSameShellThenLeave(AttachRun& run, const std::string& log) {
    ASSERT_TRUE(run.terminal().waitFor(kLost, 20s)) << run.terminal().output() << log;
    ASSERT_TRUE(run.terminal().waitFor(kBack, 45s)) << run.terminal().output() << log << agent->log();
    run.terminal().type("echo v=$MARK\r");
    EXPECT_TRUE(run.terminal().waitFor("v=kept42", 10s)) << run.terminal().output();
    run.terminal().type("\r~.");
    EXPECT_EQ(run.status(), 0) << run.terminal().output();
    EXPECT_TRUE(run.terminal().waitFor("[tarnwick] detached\r\n", 1s)) << run.terminal().output();
    EXPECT_EQ(run.after(), run.before());
  }

  std::string token;
  TempDir officeData, laptopData;
  std::unique_ptr<AgentProcess> agent;
};

class AttachAgainOneHub : public AttachAgain {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
    ASSERT_NO_FATAL_FAILURE(hub.start());
    ASSERT_NO_FATAL_FAILURE(startOn(hub));
  }
  void TearDown() override { agent.reset(); }
  HubProcess hub;
};

TEST_F(AttachAgainOneHub, TheSameShellAfterTheHubRestarts) {
  auto run = attachWithMark();
  ASSERT_TRUE(run);
  auto stopped = hub.stop();
  EXPECT_EQ(stopped.ExitCode, 0) << stopped.Stderr;
  ASSERT_TRUE(run->terminal().waitFor(kLost, 10s)) << run->terminal().output();
  // Typed while the hub is away: not sent, and the terminal says so.
  run->terminal().type("echo typed-while-down-$((2*3))\r");
  ASSERT_TRUE(run->terminal().waitFor("[tarnwick] not connected: typed keys are dropped", 5s))
      << run->terminal().output();
  ASSERT_NO_FATAL_FAILURE(hub.start());
  ASSERT_NO_FATAL_FAILURE(expectSameShellThenLeave(*run, hub.output()));
  EXPECT_EQ(run->terminal().output().find("typed-while-down-6"), std::string::npos) << run->terminal().output();
}

TEST_F(AttachAgainOneHub, TheSameShellAfterTheClientsConnectionIsCut) {
  TcpFront front({hub.port()});
  ASSERT_NO_FATAL_FAILURE(
      setBackendURL(laptopData.path().string(), "http://127.0.0.1:" + std::to_string(front.port())));
  auto run = attachWithMark();
  ASSERT_TRUE(run);
  // Output in flight when the cut comes: what was missed arrives once.
  run->terminal().type("for i in 1 2 3 4 5; do echo line-$((i*11)); sleep 0.3; done\r");
  ASSERT_TRUE(run->terminal().waitFor("line-22", 10s)) << run->terminal().output();
  front.cut();
  ASSERT_NO_FATAL_FAILURE(expectSameShellThenLeave(*run, hub.output()));
  for (const char* line : {"line-11", "line-33", "line-55"}) {
    EXPECT_EQ(occurrences(run->terminal().output(), line), 1u) << line << "\n" << run->terminal().output();
  }
}

TEST_F(AttachAgainOneHub, WithoutReconnectingAHubRestartEndsAsBefore) {
  auto run = attachWithMark({"--no-reconnect", "office"});
  ASSERT_TRUE(run);
  hub.stop();
  // The hub going away closes with 1001: status 0, and no word of it.
  EXPECT_EQ(run->status(), 0) << run->terminal().output();
  EXPECT_EQ(run->terminal().output().find("[tarnwick] connection lost"), std::string::npos);
  EXPECT_EQ(run->terminal().output().find("[tarnwick] detached"), std::string::npos);
  EXPECT_EQ(run->after(), run->before());
}

// What will not change ends the attach, with its reason and status 1, after
// the link was lost.
struct Refusal {
  const char* label;
  void (*act)(HubProcess& hub, const std::string& token, std::unique_ptr<AgentProcess>& agent,
              const std::function<void()>& startAgent);
  const char* text;
};

const Refusal kRefusals[] = {
    // A new agent process holds no session of the old one.
    {"AgentRestarted",
     [](HubProcess&, const std::string&, std::unique_ptr<AgentProcess>& agent, const std::function<void()>& start) {
       agent->stop();
       start();
     },
     "\nattach: the remote session is gone (its shell ended, or the machine's agent restarted)\n"},
    {"MachineRemoved",
     [](HubProcess& hub, const std::string& token, std::unique_ptr<AgentProcess>&, const std::function<void()>&) {
       auto removed = hubRequest("DELETE", hub.baseURL() + "/api/machines/" + idOf(hub, token, "office"), "", token);
       EXPECT_EQ(removed.Status, 200) << removed.Text;
     },
     "\nattach: \"office\" was removed from the account\n"},
    {"ControllerTokenRefused",
     [](HubProcess& hub, const std::string&, std::unique_ptr<AgentProcess>&, const std::function<void()>&) {
       auto removed = hub.run({"user", "remove", "alice"});
       EXPECT_EQ(removed.ExitCode, 0) << removed.Stderr;
     },
     "\nattach: session expired \u2014 run 'tarnwick logout && tarnwick login' to re-pair\n"},
};

class AttachRefusal : public AttachAgainOneHub, public ::testing::WithParamInterface<Refusal> {};

INSTANTIATE_TEST_SUITE_P(Refusals, AttachRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(AttachRefusal, EndsWithItsWordsAndStatus1) {
  auto run = attachWithMark();
  ASSERT_TRUE(run);
  GetParam().act(hub, token, agent, [this] { startAgent(); });
  EXPECT_EQ(run->status(60s), 1) << run->terminal().output() << hub.output();
  std::string shown = run->terminal().output();
  // The terminal shows "\n" as "\r\n".
  for (std::size_t at = 0; (at = shown.find("\r\n", at)) != std::string::npos;) shown.erase(at, 1);
  EXPECT_NE(shown.find(GetParam().text), std::string::npos) << shown;
  EXPECT_EQ(run->after(), run->before());
}

class AttachAgainOnNodes : public AttachAgain {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(nodes.addUser("alice", "alice-password-1"));
    ASSERT_NO_FATAL_FAILURE(nodes.startAll());
    front = std::make_unique<TcpFront>(nodes.ports());
    // The agent reaches the nodes through the front, so that it can link
    // to a live one when its node dies.
    ASSERT_NO_FATAL_FAILURE(startOn(nodes[0], "http://127.0.0.1:" + std::to_string(front->port())));
  }
  void TearDown() override { agent.reset(); }
  HubNodes nodes{3, databaseName()};
  std::unique_ptr<TcpFront> front;
};

TEST_F(AttachAgainOnNodes, TheSameShellAfterTheNodeHoldingTheLinkDies) {
  const std::string machineID = idOf(nodes[0], token, "office");
  ASSERT_FALSE(machineID.empty());
  // Held, the front lets no new link through: every link of the agent
  // stays on the node that is killed.
  front->hold(true);
  auto linking = nodes.nodeLinking(machineID);
  ASSERT_TRUE(linking);
  const std::size_t clientNode = (*linking + 1) % nodes.size();
  ASSERT_NO_FATAL_FAILURE(setBackendURL(laptopData.path().string(), nodes[clientNode].baseURL()));
  auto run = attachWithMark();
  ASSERT_TRUE(run);

  nodes[*linking].process().signal(SIGKILL);
  ASSERT_TRUE(run->terminal().waitFor(kLost, 15s)) << run->terminal().output();
  front->hold(false);
  ASSERT_NO_FATAL_FAILURE(expectSameShellThenLeave(*run, nodes.output()));
}

// "login --backend": the box names the hub and the words of its page; the
// login keeps that address.
TEST(HubLogin, TheBackendFlagNamesTheHubInTheBox) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  TempDir appData;
  ProcessOptions options;
  options.Env = {{"APPDATA", appData.path().string()}, {"TARNWICK_BACKEND_URL", std::nullopt}};
  ChildProcess login({tarnwickBinary(), "login", "--backend", hub.baseURL() + "/"}, options);
  ASSERT_TRUE(login.waitForOutput(Stream::Stdout, "Waiting for confirmation", 15s)) << login.stderrText();
  const std::string box = login.stdoutText();
  EXPECT_NE(box.find("\u2502 Open " + hub.baseURL() + "/ \u2192 Add a machine, and type this code:\n"),
            std::string::npos)
      << box;
  EXPECT_EQ(box.find("tarnwick app"), std::string::npos) << box;
  std::smatch code;
  ASSERT_TRUE(std::regex_search(box, code, std::regex("\u2502       ([B-Z]{4}-[B-Z]{4})\n"))) << box;
  auto approved = hubRequest("POST", hub.baseURL() + "/api/devices/approve",
                             R"({"userCode":")" + code[1].str() + R"(","name":"desk"})", token);
  EXPECT_EQ(approved.Status, 200) << approved.Text;
  auto ended = login.wait(30s);
  EXPECT_EQ(ended.ExitCode, 0) << ended.Stdout << ended.Stderr;
  const std::string saved = readFileForTest(appData.path() / "tarnwick" / "agent.json");
  EXPECT_NE(saved.find("\"backendUrl\": \"" + hub.baseURL() + "\""), std::string::npos) << saved;
}

// Relay only, by flag or by the configuration: no port is open, and the
// machine is still reached through the hub.
TEST(HubServe, RelayOnlyOpensNoPortAndIsReachedThroughTheHub) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stderr;
  const auto configFile = appData.path() / "tarnwick" / "agent.json";
  const std::string plain = readFileForTest(configFile);
  for (bool byFlag : {true, false}) {
    SCOPED_TRACE(byFlag ? "--relay-only" : "\"relayOnly\": true");
    if (!byFlag) {
      std::string config = plain;
      config.insert(config.rfind('}'), ",\"relayOnly\": true");
      writeFileForTest(configFile, config);
    }
    const std::uint16_t port = freeLoopbackPort();
    AgentOptions options = AgentOptions().env("APPDATA", appData.path().string()).port(port).noWait();
    if (byFlag) options.args({"--relay-only"});
    AgentProcess agent(options);
    ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
    EXPECT_NE(agent.log().find("\u2502 listening: no port (relay only)\n"), std::string::npos) << agent.log();
    EXPECT_FALSE(portOpen(port)) << "port " << port << " is open";

    ScopedEnv env({{"APPDATA", appData.path().string()}});
    AttachRun run({"office"});
    ASSERT_TRUE(run.terminal().waitFor("attached to \"office\"", 15s)) << run.terminal().output();
    run.terminal().type("echo relayed-$((6*7))\r");
    EXPECT_TRUE(run.terminal().waitFor("relayed-42", 10s)) << run.terminal().output();
    run.terminal().type("\r~.");
    EXPECT_EQ(run.status(), 0) << run.terminal().output();
  }
}

// Two machines of one name: "attach NAME" lists each with what tells them
// apart.
TEST(HubAttachChoice, ANameTwoMachinesShareListsBoth) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "laptop");
  ASSERT_EQ(login.ExitCode, 0) << login.Stderr;
  const PairedMachine first = pairThroughAPI(hub, token, "vm");
  const PairedMachine second = pairThroughAPI(hub, token, "vm");
  ProcessOptions options;
  options.Env = {{"APPDATA", appData.path().string()}};
  auto attach = runProcess({tarnwickBinary(), "attach", "vm"}, options);
  EXPECT_EQ(attach.ExitCode, 1);
  EXPECT_NE(attach.Stderr.find("multiple machines named \"vm\" \u2014 disambiguate with --id <uuid>:\n"),
            std::string::npos)
      << attach.Stderr;
  for (const auto& m : {first, second}) {
    EXPECT_NE(attach.Stderr.find("\n  " + m.ID + "  vm  linux  offline"), std::string::npos) << attach.Stderr;
  }
}

}  // namespace
}  // namespace tarnwick::testing
