// Account administration on the real hub, one node and three: "user
// disable" shuts an account out at once on every node and keeps its data
// for "user enable"; "invite" prints a one-time link whose page makes an
// account with the name and password the person chooses; the link is used
// once, expires, and is refused with a message that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/agent_process.hpp"
#include "common/postgres_server.hpp"
#include "hub/hub_support.hpp"
#include "hub/secrets.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::testing {
namespace {

class HubAccounts : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (GetParam() == Layout::Cluster) {
      nodes_ = std::make_unique<HubNodes>(3, databaseName());
      ASSERT_NO_FATAL_FAILURE(nodes_->addUser("alice", "alice-password-1"));
      ASSERT_NO_FATAL_FAILURE(nodes_->startAll());
      for (std::size_t i = 0; i < nodes_->size(); ++i) hubs_.push_back(&(*nodes_)[i]);
    } else {
      single_ = std::make_unique<HubProcess>();
      ASSERT_NO_FATAL_FAILURE(single_->addUser("alice", "alice-password-1"));
      ASSERT_NO_FATAL_FAILURE(single_->start());
      hubs_.push_back(single_.get());
    }
  }

  // A node: on a cluster each request goes to another one than the last.
  HubProcess& node(std::size_t i) { return *hubs_[i % hubs_.size()]; }
  // A command of the hub on its store (the shared database on a cluster).
  ProcessResult command(std::vector<std::string> args, std::string input = "") {
    if (nodes_) args.insert(args.begin() + (args.front() == "user" ? 2 : 1), "--database=" + nodes_->databaseURL());
    return node(0).run(std::move(args), std::move(input));
  }
  std::unique_ptr<hub::Store> openStore() {
    auto store = nodes_ ? hub::openPostgresStore(nodes_->databaseURL())
                        : hub::openSQLiteStore((std::filesystem::path(single_->dataDir()) / "hub.db").string());
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // What the hubs wrote so far, all of it read.
  std::string output() {
    for (HubProcess* hub : hubs_) hub->process().waitForOutput(Stream::Stderr, "\x01", 100ms);
    return nodes_ ? nodes_->output() : single_->output();
  }

  // "invite": the link's token.
  std::string invite(std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"invite", "--public-url=https://hub.example:8443/"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto made = command(args);
    EXPECT_EQ(made.ExitCode, 0) << made.Stderr;
    std::smatch link;
    EXPECT_TRUE(std::regex_match(made.Stdout, link, std::regex("https://hub\\.example:8443/invite#([A-Za-z0-9_-]{40,})\n")))
        << made.Stdout;
    return link.empty() ? "" : link[1].str();
  }
  JsonReply accept(std::size_t at, const std::string& token, const std::string& name, const std::string& password) {
    return hubRequest("POST", node(at).baseURL() + "/api/invitations/accept",
                      R"({"token":")" + token + R"(","username":")" + name + R"(","password":")" + password + R"("})");
  }
  JsonReply check(std::size_t at, const std::string& token) {
    return hubRequest("POST", node(at).baseURL() + "/api/invitations/check", R"({"token":")" + token + R"("})");
  }

  std::unique_ptr<HubNodes> nodes_;
  std::unique_ptr<HubProcess> single_;
  std::vector<HubProcess*> hubs_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, HubAccounts, ::testing::Values(Layout::OneNode, Layout::Cluster), layoutName);

TEST_P(HubAccounts, DisabledAccountIsShutOutAtOnceAndKeepsItsData) {
  const std::string browser = signIn(node(0), "alice", "alice-password-1");
  TempDir appData;
  auto login = pairMachine(node(0), appData.path().string(), browser, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr << output();
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  const boost::json::value machine = onlineMachine(node(1), browser);
  const std::string machineID = jsonText(machine, "id");
  const std::string agentToken = savedSecrets(appData.path().string()).front().second;
  auto heartbeat = [&](std::size_t at) {
    return hubRequest("POST", node(at).baseURL() + "/machines/" + machineID + "/heartbeat", "{}", agentToken).Status;
  };

  auto disabled = command({"user", "disable", "alice"});
  ASSERT_EQ(disabled.ExitCode, 0) << disabled.Stderr;
  EXPECT_EQ(disabled.Stdout, "user \"alice\" disabled\n");
  // The agent's link is closed and its next dial refused.
  EXPECT_TRUE(agent.waitForLog("agent token rejected", 15s)) << agent.log() << output();
  for (std::size_t i = 0; i < hubs_.size(); ++i) {
    EXPECT_EQ(hubRequest("GET", node(i).baseURL() + "/machines", "", browser).Status, 401) << "node " << i;
    EXPECT_EQ(heartbeat(i), 403) << "node " << i;
    auto again = hubRequest("POST", node(i).baseURL() + "/api/login", R"({"username":"alice","password":"alice-password-1"})");
    EXPECT_EQ(again.Status, 403) << again.Text;
    EXPECT_EQ(jsonText(again.Body, "error"), "this account is disabled");
  }
  // A wrong password still says only that.
  EXPECT_EQ(hubRequest("POST", node(1).baseURL() + "/api/login", R"({"username":"alice","password":"no"})").Status, 401);
  EXPECT_EQ(command({"user", "list"}).Stdout, "alice (disabled)\n");

  // Enabled again: the same account, machine and tokens.
  auto enabled = command({"user", "enable", "alice"});
  ASSERT_EQ(enabled.ExitCode, 0) << enabled.Stderr;
  EXPECT_EQ(command({"user", "list"}).Stdout, "alice\n");
  EXPECT_EQ(heartbeat(hubs_.size() - 1), 200);
  auto machines = hubRequest("GET", node(1).baseURL() + "/machines", "", browser);
  EXPECT_EQ(machines.Status, 200) << machines.Text;
  EXPECT_NE(machines.Text.find("\"office\""), std::string::npos) << machines.Text;

  EXPECT_EQ(command({"user", "disable", "nobody"}).ExitCode, 1);
}

TEST_P(HubAccounts, InvitationMakesOneAccountThatSignsInAndPairs) {
  const std::string token = invite();
  ASSERT_FALSE(token.empty());
  // The link's page.
  auto page = hubRequest("GET", node(0).baseURL() + "/invite");
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Text.find("/invite.js"), std::string::npos) << page.Text;
  EXPECT_EQ(check(1, token).Status, 200);

  // Refusals that leave the invitation good: the same rules as "user add".
  auto taken = accept(0, token, "alice", "another-password-2");
  EXPECT_EQ(taken.Status, 409) << taken.Text;
  EXPECT_EQ(jsonText(taken.Body, "error"), "That user name is taken. Choose another.");
  EXPECT_EQ(accept(0, token, "carol", "").Status, 400);
  EXPECT_EQ(accept(0, token, std::string(65, 'c'), "carol-password-1").Status, 400);
  EXPECT_EQ(check(2, token).Status, 200);

  auto made = accept(1, token, "carol", "carol-password-1");
  ASSERT_EQ(made.Status, 201) << made.Text << output();
  EXPECT_EQ(jsonText(made.Body, "username"), "carol");
  // Used once.
  for (const JsonReply& r : {accept(2, token, "dave", "dave-password-1"), check(0, token)}) {
    EXPECT_EQ(r.Status, 410) << r.Text;
    EXPECT_EQ(jsonText(r.Body, "error"), "This invitation has been used already. Ask for a new one.");
  }
  EXPECT_EQ(command({"user", "list"}).Stdout, "alice\ncarol\n");

  // The new account signs in and pairs a machine, on any node.
  const std::string carol = signIn(node(2), "carol", "carol-password-1");
  ASSERT_FALSE(carol.empty());
  const PairedMachine laptop = pairThroughAPI(node(0), carol, "laptop");
  EXPECT_FALSE(laptop.ID.empty());
  auto machines = hubRequest("GET", node(1).baseURL() + "/machines", "", carol);
  EXPECT_NE(machines.Text.find("\"laptop\""), std::string::npos) << machines.Text;

  // Neither the link's token nor the password reaches a log.
  expectNoSecretsIn(output(), {{"invitation token", token}, {"password", "carol-password-1"}});
}

TEST_P(HubAccounts, ExpiredAndUnknownInvitationsAreRefusedClearly) {
  // An invitation that ran out a second ago.
  const std::string token = hub::newToken();
  auto store = openStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addInvitation({hub::tokenHash(token), static_cast<hub::UnixSeconds>(std::time(nullptr)) - 1, 0}));
  for (const JsonReply& r : {check(0, token), accept(1, token, "erin", "erin-password-1")}) {
    EXPECT_EQ(r.Status, 410) << r.Text;
    EXPECT_EQ(jsonText(r.Body, "error"), "This invitation has expired. Ask for a new one.");
  }
  for (const std::string& unknown : {hub::newToken(), std::string(), std::string(500, 'x')}) {
    auto r = accept(0, unknown, "erin", "erin-password-1");
    EXPECT_EQ(r.Status, 404) << r.Text;
    EXPECT_EQ(jsonText(r.Body, "error"), "This invitation link is not valid. Check that it was copied whole.");
  }
  EXPECT_EQ(command({"user", "list"}).Stdout, "alice\n");

  // Lifetimes: minutes to 90 days.
  EXPECT_FALSE(invite({"--expires=90m"}).empty());
  for (const char* bad : {"0m", "91d", "7", "7w", "d"}) {
    auto r = command({"invite", std::string("--expires=") + bad});
    EXPECT_EQ(r.ExitCode, 1) << bad;
    EXPECT_NE(r.Stderr.find("--expires"), std::string::npos) << r.Stderr;
  }
}

}  // namespace
}  // namespace tarnwick::testing
