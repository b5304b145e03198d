// The store's behaviour, one table of cases run against both stores: SQLite
// in a temporary folder and PostgreSQL on a throw-away server. Then what
// only the PostgreSQL store has to show: nodes migrating at once, a server
// restarted under it, and a URL that keeps its password.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/postgres_server.hpp"
#include "common/temp_dir.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::testing {
namespace {

using hub::DeviceCodeRecord;
using hub::MachineRecord;
using hub::PushSubscriptionRecord;
using hub::SessionRecord;
using hub::Store;
using hub::StoreContents;

using namespace std::chrono_literals;

constexpr hub::UnixSeconds kNow = 1'800'000'000;

PostgresServer& postgres() { return sharedPostgresServer(); }

// A database name of the running test, unique among the tests.
std::string databaseName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  static int serial = 0;
  std::string name = "t" + std::to_string(++serial) + "_" + info->test_suite_name() + "_" + info->name();
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  return out.substr(0, 60);
}

// Where one store lives; open() may be called again for the same data, as
// a second node or a restarted hub would.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::unique_ptr<Store>> open() = 0;
  // Marks the schema as written by a newer hub.
  virtual void setSchemaVersion(int version) = 0;
};

class SQLiteBackend final : public Backend {
 public:
  Result<std::unique_ptr<Store>> open() override { return hub::openSQLiteStore(path()); }
  void setSchemaVersion(int version) override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

 private:
  std::string path() const { return (dir_ / "hub.db").string(); }
  TempDir dir_;
};

class PostgresBackend final : public Backend {
 public:
  PostgresBackend() : name_(databaseName()), url_(postgres().createDatabase(name_)) {}
  Result<std::unique_ptr<Store>> open() override { return hub::openPostgresStore(url_); }
  void setSchemaVersion(int version) override {
    postgres().query(name_, "UPDATE schema_version SET version = " + std::to_string(version));
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string url_;
};

enum class Kind { SQLite, Postgres };

std::unique_ptr<Backend> makeBackend(Kind kind) {
  if (kind == Kind::SQLite) return std::make_unique<SQLiteBackend>();
  return std::make_unique<PostgresBackend>();
}

class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    backend_ = makeBackend(GetParam());
    auto opened = backend_->open();
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  std::unique_ptr<Store> reopen() {
    auto opened = backend_->open();
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  std::int64_t user(const std::string& name) {
    auto id = store_->addUser(name, "hash-of-" + name);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  static DeviceCodeRecord code(const std::string& hash, const std::string& userCode, hub::UnixSeconds expires) {
    DeviceCodeRecord c;
    c.DeviceCodeHash = hash;
    c.UserCode = userCode;
    c.MachineName = "box";
    c.OS = "linux";
    c.HostHint = "box.local";
    c.Address = "127.0.0.1";
    c.ExpiresAt = expires;
    return c;
  }

  static MachineRecord machine(const std::string& id, std::int64_t userID, const std::string& name = "office") {
    MachineRecord m;
    m.ID = id;
    m.UserID = userID;
    m.Name = name;
    m.OS = "linux";
    m.HostHint = "box.local";
    m.PairingSecret = "secret-" + id;
    return m;
  }

  // A machine through the whole device login: approved and collected, with
  // its controller token.
  void pair(const std::string& id, std::int64_t userID, const std::string& name) {
    ASSERT_TRUE(store_->addDeviceCode(code("dc-" + id, "UC" + id, kNow + 600)));
    auto approved = store_->approveDeviceCode("UC" + id, kNow, machine(id, userID, name));
    ASSERT_TRUE(approved && *approved);
    auto collected = store_->collectDeviceCode("dc-" + id, "agent-" + id, {"ctl-" + id, userID, id, kNow + 3600});
    ASSERT_TRUE(collected && *collected);
  }

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContract, Accounts) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  EXPECT_NE(alice, bob);
  auto again = store_->addUser("alice", "other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists"), std::string::npos) << again.error().message();

  auto found = store_->findUser("alice");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (hub::UserRecord{alice, "alice", "hash-of-alice", ""}));
  EXPECT_FALSE(*store_->findUser("carol"));
  auto byID = store_->userByID(bob);
  ASSERT_TRUE(byID && *byID);
  EXPECT_EQ((*byID)->Name, "bob");
  ASSERT_TRUE(store_->setWebhook(bob, "https://hooks.example/bob"));
  EXPECT_EQ((*store_->userByID(bob))->WebhookURL, "https://hooks.example/bob");

  // Values are data, never SQL.
  const std::string odd = "o'brien\"; DROP TABLE users; --";
  user(odd);
  auto listed = store_->listUsers();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].Name, "alice");
  EXPECT_EQ((*listed)[1].Name, "bob");
  EXPECT_EQ((*listed)[2].Name, odd);

  // A new password ends browser sessions and controller tokens (the
  // machine stays); another account's stay.
  ASSERT_NO_FATAL_FAILURE(pair("m1", alice, "office"));
  ASSERT_TRUE(store_->addSession({"browser", alice, "", kNow + 3600}));
  ASSERT_TRUE(store_->addSession({"bobs", bob, "", kNow + 3600}));
  auto set = store_->setPassword("alice", "new-hash");
  ASSERT_TRUE(set && *set);
  EXPECT_EQ((*store_->findUser("alice"))->PasswordHash, "new-hash");
  EXPECT_FALSE(*store_->findSession("browser", kNow));
  EXPECT_FALSE(*store_->findSession("ctl-m1", kNow));
  EXPECT_TRUE(*store_->machineByID("m1"));
  EXPECT_TRUE(*store_->findSession("bobs", kNow));
  EXPECT_FALSE(*store_->setPassword("carol", "x"));

  // Removing the account takes its machines, sessions and subscriptions.
  ASSERT_TRUE(store_->addPushSubscription({0, alice, "https://push.example/a", "p", "a"}));
  auto removed = store_->removeUser("alice");
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE(*store_->removeUser("alice"));
  EXPECT_FALSE(*store_->machineByID("m1"));
  EXPECT_FALSE(*store_->findSession("ctl-m1", kNow));
  EXPECT_TRUE(store_->pushSubscriptionsOf(alice)->empty());
  EXPECT_TRUE(*store_->findUser("bob"));
}

TEST_P(StoreContract, SessionsExpire) {
  const auto alice = user("alice");
  ASSERT_TRUE(store_->addSession({"s1", alice, "", kNow + 10}));
  ASSERT_TRUE(store_->addSession({"s2", alice, "", kNow + 1000}));
  EXPECT_FALSE(store_->addSession({"s1", alice, "", kNow + 10}));  // one session per hash

  auto live = store_->findSession("s1", kNow + 9);
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(**live, (SessionRecord{"s1", alice, "", kNow + 10, 0}));
  EXPECT_FALSE(*store_->findSession("s1", kNow + 10));  // expired at its second

  ASSERT_TRUE(store_->removeExpiredDeviceCodes(kNow + 10));
  EXPECT_FALSE(*store_->findSession("s1", 0));  // gone, not only hidden
  EXPECT_TRUE(*store_->findSession("s2", kNow + 10));
  ASSERT_TRUE(store_->removeSession("s2"));
  EXPECT_FALSE(*store_->findSession("s2", kNow));
}

TEST_P(StoreContract, DeviceCodesAreApprovedAndCollectedOnce) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  ASSERT_TRUE(store_->addDeviceCode(code("h1", "BCDFGHJK", kNow + 600)));
  EXPECT_FALSE(store_->addDeviceCode(code("h2", "BCDFGHJK", kNow + 600)));  // the user code clashes

  auto pending = store_->deviceCodeByUserCode("BCDFGHJK", kNow);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, code("h1", "BCDFGHJK", kNow + 600));
  EXPECT_FALSE(*store_->deviceCodeByUserCode("BCDFGHJK", kNow + 600));  // expired
  ASSERT_TRUE(store_->notePoll("h1", kNow + 5));
  EXPECT_EQ((*store_->deviceCodeByHash("h1"))->LastPollAt, kNow + 5);

  auto approved = store_->approveDeviceCode("BCDFGHJK", kNow, machine("m1", alice));
  ASSERT_TRUE(approved && *approved);
  auto second = store_->approveDeviceCode("BCDFGHJK", kNow, machine("m2", bob));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*store_->machineByID("m2"));  // the refused approval left nothing
  auto marked = store_->deviceCodeByHash("h1");
  EXPECT_EQ((*marked)->UserID, alice);
  EXPECT_EQ((*marked)->MachineID, "m1");
  // Approved, not yet collected: the machine is not listed.
  EXPECT_TRUE(*store_->machineByID("m1"));
  EXPECT_TRUE(store_->machinesOf(alice)->empty());

  EXPECT_FALSE(*store_->collectDeviceCode("h1", "agent", {"ctl", alice, "m-other", kNow + 3600}));
  auto collected = store_->collectDeviceCode("h1", "agent-hash", {"ctl", alice, "m1", kNow + 3600});
  ASSERT_TRUE(collected && *collected);
  EXPECT_FALSE(*store_->collectDeviceCode("h1", "agent-2", {"ctl-2", alice, "m1", kNow + 3600}));
  EXPECT_FALSE(*store_->deviceCodeByHash("h1"));
  EXPECT_EQ((*store_->machineByID("m1"))->AgentTokenHash, "agent-hash");
  EXPECT_EQ(**store_->findSession("ctl", kNow), (SessionRecord{"ctl", alice, "m1", kNow + 3600, 0}));
  // Controller tokens are listed with their machine; a use is noted and
  // moves the expiry.
  ASSERT_TRUE(store_->addSession({"browser", alice, "", kNow + 3600}));
  auto controllers = store_->controllersOf(alice, kNow);
  ASSERT_TRUE(controllers);
  EXPECT_EQ(*controllers, (std::vector<SessionRecord>{{"ctl", alice, "m1", kNow + 3600, 0}}));
  ASSERT_TRUE(store_->noteSessionUsed("ctl", kNow + 5, kNow + 7200));
  EXPECT_EQ(**store_->findSession("ctl", kNow), (SessionRecord{"ctl", alice, "m1", kNow + 7200, kNow + 5}));
  EXPECT_TRUE(store_->controllersOf(alice, kNow + 7200)->empty());
  EXPECT_TRUE(store_->controllersOf(bob, kNow)->empty());
  EXPECT_FALSE(*store_->findSession("ctl-2", kNow));
  ASSERT_EQ(store_->machinesOf(alice)->size(), 1u);

  // An expired code cannot be approved; an approved one that expires before
  // its collection takes its machine with it.
  ASSERT_TRUE(store_->addDeviceCode(code("h3", "LMNPQRST", kNow + 60)));
  EXPECT_FALSE(*store_->approveDeviceCode("LMNPQRST", kNow + 60, machine("m3", alice)));
  ASSERT_TRUE(store_->addDeviceCode(code("h4", "VWXZBCDF", kNow + 60)));
  ASSERT_TRUE(*store_->approveDeviceCode("VWXZBCDF", kNow, machine("m4", alice)));
  ASSERT_TRUE(store_->removeExpiredDeviceCodes(kNow + 60));
  EXPECT_FALSE(*store_->deviceCodeByHash("h3"));
  EXPECT_FALSE(*store_->deviceCodeByHash("h4"));
  EXPECT_FALSE(*store_->machineByID("m4"));
  EXPECT_TRUE(*store_->machineByID("m1"));  // collected machines stay
}

// Two hubs (or two requests) approving or collecting one code at the same
// moment: exactly one wins each time. For PostgreSQL the racers are two
// stores, as two nodes would be.
TEST_P(StoreContract, RacingApprovalsAndCollectionsHaveOneWinner) {
  const auto alice = user("alice");
  auto other = GetParam() == Kind::Postgres ? reopen() : nullptr;
  ASSERT_TRUE(GetParam() != Kind::Postgres || other);
  Store& second = other ? *other : *store_;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    ASSERT_TRUE(store_->addDeviceCode(code("h" + n, "CODE" + n, kNow + 600)));
    std::atomic<int> approvals{0}, collections{0}, failures{0};
    auto racer = [&](Store& s, const std::string& who) {
      auto a = s.approveDeviceCode("CODE" + n, kNow, machine("m" + n + who, alice));
      if (!a) ++failures;
      if (a && *a) ++approvals;
    };
    std::thread t1(racer, std::ref(*store_), "a");
    std::thread t2(racer, std::ref(second), "b");
    t1.join();
    t2.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(approvals.load(), 1) << "round " << round;
    const std::string machineID = (*store_->deviceCodeByHash("h" + n))->MachineID;
    auto collector = [&](Store& s, const std::string& who) {
      auto c = s.collectDeviceCode("h" + n, "agent-" + who, {"ctl-" + n + who, alice, machineID, kNow + 3600});
      if (!c) ++failures;
      if (c && *c) ++collections;
    };
    std::thread c1(collector, std::ref(*store_), "a");
    std::thread c2(collector, std::ref(second), "b");
    c1.join();
    c2.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(collections.load(), 1) << "round " << round;
  }
  auto machines = store_->machinesOf(alice);
  ASSERT_TRUE(machines);
  EXPECT_EQ(machines->size(), static_cast<std::size_t>(kRounds));
  auto all = store_->contents();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Machines.size(), static_cast<std::size_t>(kRounds));  // no loser's machine left behind
  EXPECT_EQ(all->Sessions.size(), static_cast<std::size_t>(kRounds));  // one controller token per machine
}

TEST_P(StoreContract, MachinesRenameRemoveAndCascade) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  ASSERT_NO_FATAL_FAILURE(pair("m1", alice, "office"));
  ASSERT_NO_FATAL_FAILURE(pair("m2", alice, "attic"));
  auto listed = store_->machinesOf(alice);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "attic");  // by name
  EXPECT_EQ((*listed)[1], (MachineRecord{"m1", alice, "office", "linux", "box.local", "agent-m1", "secret-m1", 0}));

  EXPECT_FALSE(*store_->renameMachine("m1", bob, "mine"));
  ASSERT_TRUE(*store_->renameMachine("m1", alice, "study"));
  EXPECT_EQ((*store_->machineByID("m1"))->Name, "study");

  ASSERT_TRUE(store_->noteSeen("m1", kNow + 7, std::nullopt));
  EXPECT_EQ((*store_->machineByID("m1"))->LastSeenAt, kNow + 7);
  EXPECT_EQ((*store_->machineByID("m1"))->HostHint, "box.local");
  ASSERT_TRUE(store_->noteSeen("m1", kNow + 8, std::string("new-host")));
  EXPECT_EQ((*store_->machineByID("m1"))->HostHint, "new-host");

  EXPECT_FALSE(*store_->removeMachine("m1", bob));
  ASSERT_TRUE(*store_->removeMachine("m1", alice));
  EXPECT_FALSE(*store_->removeMachine("m1", alice));
  EXPECT_FALSE(*store_->machineByID("m1"));
  EXPECT_FALSE(*store_->findSession("ctl-m1", kNow));  // its controller token went with it
  EXPECT_TRUE(*store_->findSession("ctl-m2", kNow));
}

TEST_P(StoreContract, PushSubscriptionsAndSettings) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  ASSERT_TRUE(store_->addPushSubscription({0, alice, "https://push.example/1", "p1", "a1"}));
  ASSERT_TRUE(store_->addPushSubscription({0, alice, "https://push.example/2", "p2", "a2"}));
  // The same endpoint again from its account: one subscription, the newer
  // keys. From another account: refused, nothing moves.
  EXPECT_TRUE(*store_->addPushSubscription({0, alice, "https://push.example/1", "p1n", "a1n"}));
  EXPECT_FALSE(*store_->addPushSubscription({0, bob, "https://push.example/1", "p1b", "a1b"}));
  EXPECT_TRUE(store_->pushSubscriptionsOf(bob)->empty());
  auto alices = store_->pushSubscriptionsOf(alice);
  ASSERT_TRUE(alices);
  ASSERT_EQ(alices->size(), 2u);
  EXPECT_EQ((*alices)[0].Endpoint, "https://push.example/1");
  EXPECT_EQ((*alices)[0].P256dh, "p1n");
  EXPECT_EQ((*alices)[0].Auth, "a1n");
  ASSERT_TRUE(store_->removePushSubscription("https://push.example/1"));
  EXPECT_EQ(store_->pushSubscriptionsOf(alice)->size(), 1u);

  EXPECT_FALSE(*store_->setting("vapid"));
  // The first value stays: a second node starting at the same moment gets
  // the first node's key rather than storing its own.
  EXPECT_EQ(store_->addSetting("vapid", "one").value_or(""), "one");
  EXPECT_EQ(store_->addSetting("vapid", "two").value_or(""), "one");
  EXPECT_EQ(**store_->setting("vapid"), "one");
}

TEST_P(StoreContract, ReopenedStoreKeepsItsDataAndRefusesANewerSchema) {
  const auto alice = user("alice");
  ASSERT_NO_FATAL_FAILURE(pair("m1", alice, "office"));
  ASSERT_TRUE(store_->addSetting("k", "v"));
  const auto before = store_->contents();
  ASSERT_TRUE(before);
  store_.reset();

  auto reopened = reopen();
  ASSERT_TRUE(reopened);
  auto after = reopened->contents();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_GT(*reopened->addUser("bob", "h"), alice);
  reopened.reset();

  backend_->setSchemaVersion(99);
  auto refused = backend_->open();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("newer"), std::string::npos) << refused.error().message();
}

// Everything one store holds, written into an empty other store of each
// kind; a store with data refuses.
TEST_P(StoreContract, ContentsFillAnEmptyStoreOnly) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  ASSERT_TRUE(store_->setWebhook(bob, "https://hooks.example/b"));
  ASSERT_NO_FATAL_FAILURE(pair("m1", alice, "office"));
  ASSERT_TRUE(store_->noteSeen("m1", kNow, std::nullopt));
  ASSERT_TRUE(store_->addSession({"browser", bob, "", kNow + 60}));
  ASSERT_TRUE(store_->addDeviceCode(code("pending", "PQRSTVWX", kNow + 600)));
  ASSERT_TRUE(store_->addDeviceCode(code("approved", "BBBBCCCC", kNow + 600)));
  ASSERT_TRUE(*store_->approveDeviceCode("BBBBCCCC", kNow, machine("m2", bob)));
  ASSERT_TRUE(store_->addPushSubscription({0, alice, "https://push.example/1", "p", "a"}));
  ASSERT_TRUE(store_->addSetting("vapid", "key"));
  auto source = store_->contents();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Users.size(), 2u);
  EXPECT_EQ(source->Machines.size(), 2u);
  EXPECT_EQ(source->Sessions.size(), 2u);
  EXPECT_EQ(source->DeviceCodes.size(), 2u);
  EXPECT_EQ(source->PushSubscriptions.size(), 1u);
  EXPECT_EQ(source->Settings.size(), 1u);

  for (Kind kind : {Kind::SQLite, Kind::Postgres}) {
    SCOPED_TRACE(kind == Kind::SQLite ? "into SQLite" : "into PostgreSQL");
    auto backend = makeBackend(kind);
    auto target = backend->open();
    ASSERT_TRUE(target);
    auto filled = (*target)->fill(*source);
    ASSERT_TRUE(filled) << filled.error().message();
    auto copied = (*target)->contents();
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, *source);
    // New ids follow the copied ones.
    auto carol = (*target)->addUser("carol", "h");
    ASSERT_TRUE(carol) << carol.error().message();
    EXPECT_GT(*carol, bob);
    ASSERT_TRUE((*target)->addPushSubscription({0, *carol, "https://push.example/2", "p", "a"}));

    auto again = (*target)->fill(*source);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("not empty"), std::string::npos) << again.error().message();
    EXPECT_EQ((*target)->contents()->Users.size(), 3u);
  }
}

// A store's revocations as a listener hears them, on its own thread.
class Heard {
 public:
  std::function<void(const hub::Revocation&)> sink() {
    return [this](const hub::Revocation& r) {
      std::lock_guard lock(mu_);
      heard_.push_back(r);
    };
  }
  std::vector<hub::Revocation> soFar() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::vector<hub::Revocation> waitForCount(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (soFar().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return soFar();
  }
  // The listener is up once a first announcement gets through; what it
  // heard so far is forgotten.
  void waitUntilUp(Store& store, std::int64_t userID) {
    ASSERT_TRUE(store.addSession({"probe", userID, "", kNow + 3600}));
    const auto upBy = std::chrono::steady_clock::now() + 10s;
    while (soFar().empty() && std::chrono::steady_clock::now() < upBy) {
      ASSERT_TRUE(store.removeSession("probe"));
      ASSERT_TRUE(store.addSession({"probe", userID, "", kNow + 3600}));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(soFar().empty());
    std::lock_guard lock(mu_);
    heard_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<hub::Revocation> heard_;
};

// Another process's store (a second node, or one of the hub's commands)
// hears each change that takes access away, once, in order.
TEST_P(StoreContract, RevocationsReachAnotherListenerAsTheyCommit) {
  using hub::Revocation;
  const auto alice = user("alice");
  ASSERT_NO_FATAL_FAILURE(pair("m1", alice, "office"));
  auto other = reopen();
  ASSERT_TRUE(other);
  Heard heard;
  auto listening = other->listen(heard.sink());
  ASSERT_NO_FATAL_FAILURE(heard.waitUntilUp(*store_, alice));

  ASSERT_TRUE(store_->addSession({"s1", alice, "", kNow + 3600}));
  ASSERT_TRUE(store_->removeSession("s1"));
  ASSERT_TRUE(store_->removeSession("s1"));  // gone already: nothing to tell
  ASSERT_TRUE(store_->setPassword("alice", "h2"));
  EXPECT_FALSE(*store_->setPassword("nobody", "h2"));
  EXPECT_FALSE(*store_->removeMachine("m1", alice + 1));  // not hers: stays
  ASSERT_TRUE(*store_->removeMachine("m1", alice));
  EXPECT_FALSE(*store_->removeMachine("m1", alice));
  EXPECT_FALSE(*store_->removeUser("nobody"));
  ASSERT_TRUE(*store_->removeUser("alice"));
  const std::string id = std::to_string(alice);
  const std::vector<Revocation> want{{Revocation::Kind::Session, "s1"},
                                     {Revocation::Kind::Password, id},
                                     {Revocation::Kind::Machine, "m1"},
                                     {Revocation::Kind::User, id}};
  EXPECT_EQ(heard.waitForCount(want.size()), want);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard.soFar(), want);

  // Once the listener is gone, nothing more is heard.
  listening.reset();
  auto bob = user("bob");
  ASSERT_TRUE(store_->addSession({"s2", bob, "", kNow + 3600}));
  ASSERT_TRUE(store_->removeSession("s2"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard.soFar(), want);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(Kind::SQLite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::SQLite ? std::string("SQLite") : std::string("PostgreSQL");
                         });

TEST(PostgresStore, NodesStartingTogetherMigrateOnce) {
  PostgresBackend backend;
  constexpr int kNodes = 4;
  std::vector<Result<std::unique_ptr<Store>>> opened;
  for (int i = 0; i < kNodes; ++i) opened.emplace_back(fail("not run"));
  std::vector<std::thread> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.emplace_back([&, i] { opened[i] = backend.open(); });
  for (auto& t : nodes) t.join();
  for (auto& store : opened) ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(postgres().query(backend.name(), "SELECT version FROM schema_version"), "3\n");
  EXPECT_EQ(postgres().query(backend.name(), "SELECT count(*) FROM schema_version"), "1\n");
  ASSERT_TRUE((*opened[0])->addUser("alice", "h"));
  EXPECT_TRUE(*(*opened[3])->findUser("alice"));
}

TEST(PostgresStore, TheCallAfterAServerRestartWorks) {
  PostgresBackend backend;
  auto opened = backend.open();
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;
  ASSERT_TRUE(store.addUser("alice", "h"));
  // Several pooled connections, all broken by the restart.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { EXPECT_TRUE(store.listUsers()); });
  for (auto& t : readers) t.join();

  postgres().stop();
  auto whileDown = store.findUser("alice");
  ASSERT_FALSE(whileDown);
  EXPECT_EQ(whileDown.error().message().find(postgres().password()), std::string::npos) << whileDown.error().message();
  postgres().start();

  for (int i = 0; i < 6; ++i) {
    auto found = store.findUser("alice");
    ASSERT_TRUE(found) << "call " << i << ": " << found.error().message();
    EXPECT_TRUE(*found);
  }
  EXPECT_TRUE(store.addUser("bob", "h"));
}

TEST(PostgresStore, TheURLsPasswordStaysOutOfMessages) {
  PostgresBackend backend;
  const std::string wrong = "postgres://postgres:not-the-password-4711@127.0.0.1:" + std::to_string(postgres().port()) +
                            "/" + backend.name();
  auto refused = hub::openPostgresStore(wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("password authentication failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("not-the-password-4711"), std::string::npos) << refused.error().message();
  EXPECT_EQ(hub::describePostgresURL(wrong),
            "postgres://postgres@127.0.0.1:" + std::to_string(postgres().port()) + "/" + backend.name());

  auto unreadable = hub::openPostgresStore("postgres://u:secret-9@host:notaport/db?bogus=1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().find("secret-9"), std::string::npos) << unreadable.error().message();
  EXPECT_FALSE(hub::openPostgresStore("host=127.0.0.1 password=x"));  // URLs only
}

// Two nodes' stores on one database, an account and two machines.
class PostgresDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* store : {&a_, &b_}) {
      auto opened = backend_.open();
      ASSERT_TRUE(opened) << opened.error().message();
      *store = std::move(*opened);
    }
    auto id = a_->addUser("alice", "h");
    ASSERT_TRUE(id);
    alice_ = *id;
    for (const char* m : {"m1", "m2"}) {
      hub::MachineRecord machine;
      machine.ID = m;
      machine.UserID = alice_;
      machine.Name = m;
      machine.PairingSecret = "s";
      hub::DeviceCodeRecord code;
      code.DeviceCodeHash = std::string("dc-") + m;
      code.UserCode = std::string("UC") + m;
      code.ExpiresAt = kNow + 600;
      ASSERT_TRUE(a_->addDeviceCode(code));
      ASSERT_TRUE(a_->approveDeviceCode(code.UserCode, kNow, machine));
    }
  }

  hub::Directory& a() { return *a_->directory(); }
  hub::Directory& b() { return *b_->directory(); }

  std::vector<std::string> linking(const std::string& machine) {
    auto nodes = b().nodesLinking(machine);
    EXPECT_TRUE(nodes) << nodes.error().message();
    std::vector<std::string> ids;
    if (nodes) for (const auto& n : *nodes) ids.push_back(n.ID + "@" + n.Address);
    return ids;
  }
  std::vector<std::string> linked() {
    auto machines = b().linkedMachines(alice_);
    EXPECT_TRUE(machines) << machines.error().message();
    return machines ? *machines : std::vector<std::string>{};
  }
  void expire(const std::string& node, int secondsAgo) {
    postgres().query(backend_.name(), "UPDATE nodes SET lease_until = now() - interval '" +
                                          std::to_string(secondsAgo) + " seconds' WHERE id = '" + node + "'");
  }

  PostgresBackend backend_;
  std::unique_ptr<Store> a_, b_;
  std::int64_t alice_ = 0;
};

TEST_F(PostgresDirectory, LeasesLinksAndDeadNodes) {
  using Links = std::vector<std::string>;
  EXPECT_EQ(SQLiteBackend().open().value()->directory(), nullptr);  // one node only
  auto first = a().renewNode({"A", "http://10.0.0.1:8443"}, 10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // made
  EXPECT_FALSE(*a().renewNode({"A", "http://10.0.0.1:8443"}, 10s));
  ASSERT_TRUE(b().renewNode({"B", "http://10.0.0.2:8443"}, 10s));

  ASSERT_TRUE(a().addLink("A", 1, "m1"));
  ASSERT_TRUE(a().addLink("A", 2, "m1"));
  ASSERT_TRUE(b().addLink("B", 1, "m1"));
  EXPECT_EQ(linking("m1"), (Links{"A@http://10.0.0.1:8443", "B@http://10.0.0.2:8443"}));
  EXPECT_EQ(linking("m2"), Links{});
  EXPECT_EQ(linked(), Links{"m1"});

  // A node whose lease ran out no longer counts, though its records stay
  // until the grace after it has passed.
  ASSERT_TRUE(b().removeLink("B", 1));
  expire("A", 5);
  EXPECT_EQ(linking("m1"), Links{});
  EXPECT_EQ(linked(), Links{});
  ASSERT_TRUE(b().removeDeadNodes(60s));
  EXPECT_EQ(postgres().query(backend_.name(), "SELECT count(*) FROM agent_links"), "2\n");
  ASSERT_TRUE(b().removeDeadNodes(2s));
  EXPECT_EQ(postgres().query(backend_.name(), "SELECT count(*) FROM agent_links"), "0\n");
  // Given up for dead, the node learns it must record its links again.
  auto back = a().renewNode({"A", "http://10.0.0.1:8443"}, 10s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back);

  // Recording anew replaces the node's list, leaving out machines that are
  // gone; a machine's removal takes its records along.
  ASSERT_TRUE(a().addLink("A", 9, "m2"));
  ASSERT_TRUE(a().replaceLinks("A", {{3, "m1"}, {4, "m2"}, {5, "no-such-machine"}, {6, "quo\"te\\"}}));
  EXPECT_EQ(postgres().query(backend_.name(), "SELECT link_id, machine_id FROM agent_links ORDER BY link_id"),
            "3|m1\n4|m2\n");
  EXPECT_EQ(linked(), (Links{"m1", "m2"}));
  ASSERT_TRUE(a_->removeMachine("m1", alice_));
  EXPECT_EQ(linked(), Links{"m2"});
  ASSERT_TRUE(a().replaceLinks("A", {}));
  EXPECT_EQ(linked(), Links{});

  ASSERT_TRUE(a().removeNode("A"));
  EXPECT_EQ(postgres().query(backend_.name(), "SELECT id FROM nodes"), "B\n");
}

TEST_F(PostgresDirectory, AListenerCutOffSaysRecheckAndHearsOn) {
  using hub::Revocation;
  Heard heard;
  auto listening = b_->listen(heard.sink());
  ASSERT_NO_FATAL_FAILURE(heard.waitUntilUp(*a_, alice_));

  // A restart of the server cuts the listener off: it comes back, says
  // that something may have been missed, and hears what follows.
  postgres().stop();
  postgres().start();
  auto id = a_->addUser("bob", "h");
  ASSERT_TRUE(id);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::vector<Revocation> after;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(a_->addSession({"s2", *id, "", kNow + 3600}));
    ASSERT_TRUE(a_->removeSession("s2"));
    after = heard.soFar();
    if (after.size() > 1 && after.back() == Revocation{Revocation::Kind::Session, "s2"}) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(after.size(), 1u);
  EXPECT_EQ(after.front(), (Revocation{Revocation::Kind::Recheck, ""}));
  EXPECT_EQ(after.back(), (Revocation{Revocation::Kind::Session, "s2"}));
}

}  // namespace
}  // namespace tarnwick::testing
