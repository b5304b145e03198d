// Backups and schema upgrades: "tarnwick-hub backup" copies a serving
// SQLite hub while a relayed session streams and people sign in, and a hub
// started on the copy serves the same accounts, machines and tokens; a
// store of every earlier schema version opens and moves forward with its
// records, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "attach/attach_support.hpp"
#include "common/agent_process.hpp"
#include "common/environment.hpp"
#include "common/postgres_server.hpp"
#include "hub/hub_support.hpp"
#include "hub/store/migrations.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(HubBackup, TakenWhileARelayedSessionStreamsAndLoginsHappen) {
  HubProcess hub;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(startWithAlice(hub, token));
  TempDir appData;
  auto login = pairMachine(hub, appData.path().string(), token, "office");
  ASSERT_EQ(login.ExitCode, 0) << login.Stdout << login.Stderr;
  AgentProcess agent(AgentOptions().env("APPDATA", appData.path().string()));
  ASSERT_TRUE(agent.waitForLog("[relay] connected to ws://", 15s)) << agent.log();
  const std::string agentToken = savedSecrets(appData.path().string()).front().second;
  const std::string machineID = jsonText(onlineMachine(hub, token), "id");

  ScopedEnv env({{"APPDATA", appData.path().string()}});
  AttachRun attach({"office"});
  ASSERT_TRUE(attach.terminal().waitFor("attached to \"office\"", 15s)) << attach.terminal().output() << hub.output();
  // Several seconds of output through the relay, while the backup is taken.
  attach.terminal().type("for i in $(seq 1 600); do echo line-$i; sleep 0.01; done; echo streamed-$((6*7))\r");
  ASSERT_TRUE(attach.terminal().waitFor("line-2", 10s)) << attach.terminal().output();
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(signIn(hub, "alice", "alice-password-1"));

  TempDir backups;
  const fs::path copy = backups / "hub-copy.db";
  auto backup = hub.run({"backup", copy.string()});
  ASSERT_EQ(backup.ExitCode, 0) << backup.Stderr;
  EXPECT_EQ(backup.Stdout, "backed up 1 user, 1 machine and 5 sessions to " + copy.string() + "\n");
  sessions.push_back(signIn(hub, "alice", "alice-password-1"));  // after the copy: not in it
  // (The stream was still on.)
  EXPECT_EQ(attach.terminal().output().find("streamed-42"), std::string::npos) << attach.terminal().output();
  ASSERT_TRUE(attach.terminal().waitFor("streamed-42", 90s)) << attach.terminal().output();
  attach.terminal().type("\r~.");
  EXPECT_EQ(attach.status(), 0) << attach.terminal().output();
  // The copy is the owner's alone, and never overwritten.
  EXPECT_EQ(fs::status(copy).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  auto again = hub.run({"backup", copy.string()});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_NE(again.Stderr.find("exists"), std::string::npos) << again.Stderr;

  // A hub started on the copy: the same account, machine and tokens.
  hub.stop();
  HubProcess restored;
  fs::copy_file(copy, fs::path(restored.dataDir()) / "hub.db");
  ASSERT_NO_FATAL_FAILURE(restored.start());
  EXPECT_FALSE(signIn(restored, "alice", "alice-password-1").empty());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hubRequest("GET", restored.baseURL() + "/machines", "", sessions[i]).Status, 200) << i;
  }
  EXPECT_EQ(hubRequest("GET", restored.baseURL() + "/machines", "", sessions[3]).Status, 401);
  auto machines = hubRequest("GET", restored.baseURL() + "/machines", "", token);
  EXPECT_NE(machines.Text.find("\"office\""), std::string::npos) << machines.Text;
  EXPECT_EQ(hubRequest("POST", restored.baseURL() + "/machines/" + machineID + "/heartbeat", "{}", agentToken).Status,
            200);
}

// The records every schema version has had, written with the first
// version's columns.
constexpr const char* kFirstVersionRecords = R"sql(
INSERT INTO users(id, name, password_hash, webhook_url) VALUES(7, 'alice', 'hash', 'https://hooks.example/a');
INSERT INTO machines(id, user_id, name, os, host_hint, agent_token_hash, pairing_secret, last_seen_at)
  VALUES('m1', 7, 'office', 'linux', 'box', 'agent-hash', 'secret', 100);
INSERT INTO sessions(token_hash, user_id, machine_id, expires_at) VALUES('browser', 7, NULL, 4000000000);
INSERT INTO settings(key, value) VALUES('vapid', 'key');
)sql";

// What a store opened on such a database must hold and do.
void expectUpgraded(hub::Store& store, const std::string& from) {
  SCOPED_TRACE("from schema version " + from);
  auto contents = store.contents();
  ASSERT_TRUE(contents) << contents.error().message();
  ASSERT_EQ(contents->Users.size(), 1u);
  EXPECT_EQ(contents->Users[0], (hub::UserRecord{7, "alice", "hash", "https://hooks.example/a", 0}));
  ASSERT_EQ(contents->Machines.size(), 1u);
  EXPECT_EQ(contents->Machines[0].AgentTokenHash, "agent-hash");
  auto session = store.findSession("browser", 1000);
  ASSERT_TRUE(session && *session);
  // What the later versions brought works on the old records.
  ASSERT_TRUE(store.setDisabled("alice", 1234));
  session = store.findSession("browser", 1000);
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
  ASSERT_TRUE(store.addInvitation({"invite", 4000000000, 0}));
  auto used = store.useInvitation("invite", 1000, "bob", "hash");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->What, hub::InvitationUse::Outcome::Created);
}

TEST(HubSchemaUpgrade, EveryEarlierSQLiteVersionMovesForward) {
  const auto steps = hub::sqliteMigrations();
  ASSERT_GE(steps.size(), 3u);
  for (std::size_t version = 1; version < steps.size(); ++version) {
    TempDir dir;
    const std::string path = (dir / "hub.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script = "BEGIN;";
    for (std::size_t v = 0; v < version; ++v) script += steps[v];
    script += kFirstVersionRecords;
    script += "PRAGMA user_version=" + std::to_string(version) + ";COMMIT;";
    char* message = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    auto store = hub::openSQLiteStore(path);
    ASSERT_TRUE(store) << store.error().message();
    expectUpgraded(**store, std::to_string(version));
  }
}

TEST(HubSchemaUpgrade, EveryEarlierPostgresVersionMovesForward) {
  PostgresServer& pg = sharedPostgresServer();
  const auto steps = hub::postgresMigrations();
  ASSERT_GE(steps.size(), 3u);
  for (std::size_t version = 1; version < steps.size(); ++version) {
    const std::string db = "upgrade_from_" + std::to_string(version);
    const std::string url = pg.createDatabase(db);
    std::string script = "BEGIN;";
    for (std::size_t v = 0; v < version; ++v) script += steps[v];
    script += kFirstVersionRecords;
    script += "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES(" +
              std::to_string(version) + "); COMMIT;";
    pg.query(db, script);
    auto store = hub::openPostgresStore(url);
    ASSERT_TRUE(store) << store.error().message();
    expectUpgraded(**store, std::to_string(version));
    EXPECT_EQ(pg.query(db, "SELECT version FROM schema_version"), std::to_string(steps.size()) + "\n");
  }
}

}  // namespace
}  // namespace tarnwick::testing
