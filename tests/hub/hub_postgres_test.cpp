// The real hub on PostgreSQL: accounts made with "user add --database", a
// machine paired through "tarnwick login" and linked with "tarnwick serve",
// the database server restarted under the running hub; and "store copy"
// moving a SQLite hub's data into PostgreSQL.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "common/agent_process.hpp"
#include "common/postgres_server.hpp"
#include "hub/hub_support.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::testing {
namespace {

std::string databaseName(const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name;
  for (char c : std::string(info->name()) + "_" + suffix) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  }
  return name.substr(0, 60);
}

hub::StoreContents contentsOf(Result<std::unique_ptr<hub::Store>> store) {
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return {};
  auto contents = (*store)->contents();
  EXPECT_TRUE(contents) << contents.error().message();
  return contents ? *contents : hub::StoreContents{};
}

TEST(HubOnPostgres, LoginApproveServeAndADatabaseRestart) {
  PostgresServer& pg = sharedPostgresServer();
  const std::string db = databaseName("hub");
  const std::string url = pg.createDatabase(db);
  HubProcess hub({"--database=" + url});
  auto added = hub.run({"user", "add", "--database=" + url, "alice"}, "correct horse battery\n");
  ASSERT_EQ(added.ExitCode, 0) << added.Stderr;
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string token = signIn(hub, "alice", "correct horse battery");
  ASSERT_FALSE(token.empty());

  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr << hub.output();
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  const boost::json::value machine = onlineMachine(hub, token);
  EXPECT_EQ(jsonText(machine, "name"), "office");
  EXPECT_TRUE(machine.as_object().at("online").as_bool()) << machine;

  // The records are in PostgreSQL, and the data folder has no SQLite file.
  EXPECT_EQ(pg.query(db, "SELECT name FROM machines"), "office\n");
  EXPECT_EQ(pg.query(db, "SELECT name FROM users"), "alice\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(hub.dataDir()) / "hub.db"));

  // While the database is down, requests fail as the hub's own failure:
  // neither the account nor the agent is told its token is no good (an
  // agent told so would stop and ask its user to log in again).
  pg.stop();
  const std::string agentToken = savedSecrets(appData.path().string()).front().second;
  const std::string machineID = jsonText(machine, "id");
  EXPECT_EQ(hubRequest("GET", hub.baseURL() + "/machines", "", token).Status, 500);
  EXPECT_EQ(hubRequest("POST", hub.baseURL() + "/machines/" + machineID + "/heartbeat", "{}", agentToken).Status, 500);
  // Once it is back, the next requests are served, the machine still online.
  pg.start();
  auto list = hubRequest("GET", hub.baseURL() + "/machines", "", token);
  ASSERT_EQ(list.Status, 200) << list.Text << hub.output();
  EXPECT_EQ(jsonText(onlineMachine(hub, token), "name"), "office");
  const std::string again = signIn(hub, "alice", "correct horse battery");
  EXPECT_FALSE(again.empty());
  auto users = hub.run({"user", "list", "--database=" + url});
  EXPECT_EQ(users.Stdout, "alice\n") << users.Stderr;

  // The banner names the database, never its password.
  EXPECT_NE(hub.output().find("[hub] store: PostgreSQL at postgres://postgres@127.0.0.1:" +
                              std::to_string(pg.port()) + "/" + db),
            std::string::npos)
      << hub.output();
  expectNoSecretsIn(hub.output() + added.Stdout + added.Stderr, {{"database password", pg.password()}});
}

TEST(HubStoreCopy, SQLiteDataIntoAnEmptyPostgresDatabaseOnly) {
  PostgresServer& pg = sharedPostgresServer();
  HubProcess hub;
  ASSERT_NO_FATAL_FAILURE(hub.addUser("alice", "alice-password-1"));
  ASSERT_NO_FATAL_FAILURE(hub.addUser("bob", "bob-password-12"));
  ASSERT_NO_FATAL_FAILURE(hub.start());
  const std::string token = signIn(hub, "alice", "alice-password-1");
  const PairedMachine paired = pairThroughAPI(hub, token, "box");
  ASSERT_FALSE(paired.ID.empty());
  auto pending = hubRequest("POST", hub.baseURL() + "/devices/init", R"({"machineName":"later","os":"linux"})");
  ASSERT_EQ(pending.Status, 200) << pending.Text;
  hub.stop();

  const std::string sqlite = (std::filesystem::path(hub.dataDir()) / "hub.db").string();
  const hub::StoreContents source = contentsOf(hub::openSQLiteStore(sqlite));
  EXPECT_EQ(source.Users.size(), 2u);
  EXPECT_EQ(source.Machines.size(), 1u);
  EXPECT_EQ(source.Sessions.size(), 2u);  // alice's browser session and the machine's controller token
  EXPECT_EQ(source.DeviceCodes.size(), 1u);
  EXPECT_FALSE(source.Settings.empty());  // the hub's VAPID key

  const std::string url = pg.createDatabase(databaseName("target"));
  auto copied = hub.run({"store", "copy", "--to=" + url});
  ASSERT_EQ(copied.ExitCode, 0) << copied.Stderr;
  EXPECT_NE(copied.Stdout.find("copied 2 users, 1 machine, 2 sessions, 1 device code, 0 push subscriptions"),
            std::string::npos)
      << copied.Stdout;
  EXPECT_EQ(contentsOf(hub::openPostgresStore(url)), source);

  // A second copy finds data there and writes nothing.
  auto refused = hub.run({"store", "copy", "--to=" + url});
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_NE(refused.Stderr.find("not empty"), std::string::npos) << refused.Stderr;
  EXPECT_EQ(contentsOf(hub::openPostgresStore(url)), source);
  expectNoSecretsIn(copied.Stdout + copied.Stderr + refused.Stdout + refused.Stderr,
                    {{"database password", pg.password()}});

  // A hub on the copy: the old session, the machine and the passwords work.
  HubProcess onPostgres({"--database=" + url});
  ASSERT_NO_FATAL_FAILURE(onPostgres.start());
  auto list = hubRequest("GET", onPostgres.baseURL() + "/machines", "", token);
  ASSERT_EQ(list.Status, 200) << list.Text;
  EXPECT_NE(list.Text.find(paired.ID), std::string::npos) << list.Text;
  EXPECT_FALSE(signIn(onPostgres, "bob", "bob-password-12").empty());
  EXPECT_EQ(hubRequest("POST", onPostgres.baseURL() + "/api/login", R"({"username":"bob","password":"wrong"})").Status,
            401);

  // Without a target, or without a SQLite store to read: refused.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  HubProcess empty;
  for (const auto& c : std::vector<Case>{{{"store", "copy"}, "give --to"},
                                         {{"store", "copy", "--to=mysql://x"}, "postgres://"}}) {
    auto ran = hub.run(c.args);
    EXPECT_NE(ran.ExitCode, 0);
    EXPECT_NE(ran.Stderr.find(c.message), std::string::npos) << ran.Stderr;
  }
  auto nothing = empty.run({"store", "copy", "--to=" + pg.createDatabase(databaseName("unused"))});
  EXPECT_NE(nothing.ExitCode, 0);
  EXPECT_NE(nothing.Stderr.find("no SQLite store"), std::string::npos) << nothing.Stderr;
}

}  // namespace
}  // namespace tarnwick::testing
