// The store on SQLite: one database file in the hub's data folder, one
// connection shared under a mutex (the hub calls it from its blocking pool),
// write-ahead logging, and a schema version in user_version that the hub
// migrates forward itself. Every value reaches SQL as a bound parameter.
//
// Revocations are written down in the same transaction as the change that
// makes them (a table of the last ten minutes' worth), and a listener reads
// what is new there a few times a second: so the hub hears what its own
// commands, which are other processes, take away.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "hub/store/migrations.hpp"
#include "hub/store/store.hpp"

namespace tarnwick::hub {
namespace {

// Each entry moves the schema one version forward; the database's
// user_version counts the entries applied.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  webhook_url TEXT NOT NULL DEFAULT ''
);
CREATE TABLE machines (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  host_hint TEXT NOT NULL,
  agent_token_hash TEXT NOT NULL DEFAULT '',
  pairing_secret TEXT NOT NULL,
  last_seen_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX machines_by_user ON machines(user_id);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  machine_id TEXT REFERENCES machines(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE device_codes (
  device_code_hash TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  machine_name TEXT NOT NULL,
  os TEXT NOT NULL,
  host_hint TEXT NOT NULL,
  address TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  last_poll_at INTEGER NOT NULL DEFAULT 0,
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  machine_id TEXT REFERENCES machines(id) ON DELETE CASCADE
);
CREATE TABLE push_subscriptions (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL UNIQUE,
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    R"sql(
CREATE TABLE revocations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql",
    R"sql(
ALTER TABLE users ADD COLUMN disabled_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE invitations (
  token_hash TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE sessions ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0;
)sql",
};

// How long a revocation stays written down: far longer than a listener
// takes to read it.
constexpr std::int64_t kRevocationsKeptSeconds = 600;

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound in order.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) error_ = sqliteError(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(std::int64_t number) {
    if (stmt_) sqlite3_bind_int64(stmt_, ++index_, number);
    return *this;
  }
  // NULL for an empty text: the optional references.
  Statement& bindOrNull(const std::string& text) {
    if (text.empty()) {
      if (stmt_) sqlite3_bind_null(stmt_, ++index_);
      return *this;
    }
    return bind(text);
  }

  // Runs to the next row: true with a row, false when done.
  Result<bool> step() {
    if (!stmt_) return fail(error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, "step"));
  }
  Result<> run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  std::string text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::int64_t number(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Error error_;
  int index_ = 0;
};

constexpr const char* kUserColumns = "id, name, password_hash, webhook_url, disabled_at";
constexpr const char* kMachineColumns = "id, user_id, name, os, host_hint, agent_token_hash, pairing_secret, last_seen_at";
constexpr const char* kDeviceColumns =
    "device_code_hash, user_code, machine_name, os, host_hint, address, expires_at, last_poll_at, "
    "coalesce(user_id, 0), coalesce(machine_id, '')";

UserRecord userFrom(const Statement& s) { return {s.number(0), s.text(1), s.text(2), s.text(3), s.number(4)}; }
MachineRecord machineFrom(const Statement& s) {
  return {s.text(0), s.number(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.number(7)};
}
DeviceCodeRecord deviceFrom(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.text(4),    s.text(5),
          s.number(6), s.number(7), s.number(8), s.text(9)};
}

// Reads the revocations written after it started, on a connection and a
// thread of its own. Rows are numbered in the order their transactions
// committed (one writer at a time), so the next number is all it keeps; a
// gap means rows were forgotten before it read them, and it says Recheck,
// as it does when it could not open the file at first.
class RevocationReader final : public Listening {
 public:
  RevocationReader(std::string path, std::function<void(const Revocation&)> heard)
      : path_(std::move(path)), heard_(std::move(heard)) {
    connect();  // before returning: what commits from now on is heard
    thread_ = std::thread([this] { run(); });
  }

  ~RevocationReader() override {
    stop_ = true;
    thread_.join();
    sqlite3_close(db_);
  }

 private:
  static constexpr auto kEvery = std::chrono::milliseconds(200);

  bool connect() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 5000);
      Statement last(db_, "SELECT coalesce(max(id), 0) FROM revocations");
      auto row = last.step();
      if (row && *row) {
        last_ = last.number(0);
        return true;
      }
    }
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }

  void run() {
    for (int round = 1; !stop_; ++round) {
      std::this_thread::sleep_for(kEvery);
      if (db_ == nullptr) {
        if (round % 5 == 0 && connect()) heard_(Revocation{Revocation::Kind::Recheck, ""});
        continue;
      }
      Statement s(db_, "SELECT id, kind, subject FROM revocations WHERE id > ? ORDER BY id");
      s.bind(last_);
      for (;;) {
        auto row = s.step();
        if (!row || !*row) break;  // (an error: tried again next time)
        const std::int64_t id = s.number(0);
        if (id != last_ + 1) heard_(Revocation{Revocation::Kind::Recheck, ""});
        last_ = id;
        if (auto revocation = revocationFrom(s.text(1), s.text(2))) heard_(*revocation);
      }
    }
  }

  std::string path_;
  std::function<void(const Revocation&)> heard_;
  sqlite3* db_ = nullptr;
  std::int64_t last_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SQLiteStore final : public Store {
 public:
  SQLiteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SQLiteStore() override { sqlite3_close(db_); }

  std::unique_ptr<Listening> listen(std::function<void(const Revocation&)> heard) override {
    return std::make_unique<RevocationReader>(path_, std::move(heard));
  }

  Result<> migrate() {
    std::lock_guard lock(mu_);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                               "PRAGMA busy_timeout=5000"}) {
      if (auto r = exec(pragma); !r) return r;
    }
    Statement version(db_, "PRAGMA user_version");
    auto row = version.step();
    if (!row) return fail(row.error());
    const std::int64_t current = *row ? version.number(0) : 0;
    const std::int64_t known = static_cast<std::int64_t>(std::size(kMigrations));
    if (current > known) {
      return fail("database schema version " + std::to_string(current) + " is newer than this hub knows (" +
                  std::to_string(known) + ")");
    }
    for (std::int64_t v = current; v < known; ++v) {
      std::string script = std::string("BEGIN;") + kMigrations[v] + "PRAGMA user_version=" + std::to_string(v + 1) +
                           ";COMMIT;";
      if (auto r = exec(script.c_str()); !r) {
        exec("ROLLBACK");
        return fail(r.error().wrap("migrate to version " + std::to_string(v + 1)));
      }
    }
    return {};
  }

  Result<std::int64_t> addUser(const std::string& name, const std::string& passwordHash) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "INSERT INTO users(name, password_hash) VALUES(?, ?)");
    if (auto r = s.bind(name).bind(passwordHash).run(); !r) {
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) return fail("user " + name + " exists");
      return fail(r.error());
    }
    return sqlite3_last_insert_rowid(db_);
  }

  Result<std::optional<UserRecord>> findUser(const std::string& name) override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?").c_str());
    return one<UserRecord>(s.bind(name), userFrom);
  }

  Result<std::optional<UserRecord>> userByID(std::int64_t id) override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
    return one<UserRecord>(s.bind(id), userFrom);
  }

  Result<std::vector<UserRecord>> listUsers() override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name").c_str());
    return all<UserRecord>(s, userFrom);
  }

  Result<bool> removeUser(const std::string& name) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      if (auto r = announce("user", "SELECT id FROM users WHERE name = ?", name); !r) return fail(r.error());
      Statement s(db_, "DELETE FROM users WHERE name = ?");
      return changed(s.bind(name));
    });
  }

  Result<bool> setPassword(const std::string& name, const std::string& passwordHash) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      Statement s(db_, "UPDATE users SET password_hash = ? WHERE name = ?");
      auto updated = changed(s.bind(passwordHash).bind(name));
      if (!updated || !*updated) return updated;
      // Browser sessions and controller tokens end: whoever took the old
      // password must not keep a way in.
      Statement end(db_, "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE name = ?)");
      if (auto r = end.bind(name).run(); !r) return fail(r.error());
      if (auto r = announce("password", "SELECT id FROM users WHERE name = ?", name); !r) return fail(r.error());
      return true;
    });
  }

  Result<> setWebhook(std::int64_t userID, const std::string& url) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "UPDATE users SET webhook_url = ? WHERE id = ?");
    return s.bind(url).bind(userID).run();
  }

  Result<bool> setDisabled(const std::string& name, UnixSeconds disabledAt) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      Statement s(db_, "UPDATE users SET disabled_at = ? WHERE name = ?");
      auto updated = changed(s.bind(disabledAt).bind(name));
      if (!updated || !*updated || disabledAt == 0) return updated;
      if (auto r = announce("user", "SELECT id FROM users WHERE name = ?", name); !r) return fail(r.error());
      return true;
    });
  }

  Result<> addInvitation(const InvitationRecord& invitation) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "INSERT INTO invitations(token_hash, expires_at, used_at) VALUES(?, ?, ?)");
    return s.bind(invitation.TokenHash).bind(invitation.ExpiresAt).bind(invitation.UsedAt).run();
  }

  Result<std::optional<InvitationRecord>> invitation(const std::string& tokenHash) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT token_hash, expires_at, used_at FROM invitations WHERE token_hash = ?");
    return one<InvitationRecord>(s.bind(tokenHash), [](const Statement& r) {
      return InvitationRecord{r.text(0), r.number(1), r.number(2)};
    });
  }

  Result<InvitationUse> useInvitation(const std::string& tokenHash, UnixSeconds now, const std::string& name,
                                      const std::string& passwordHash) override {
    using Outcome = InvitationUse::Outcome;
    std::lock_guard lock(mu_);
    InvitationUse use;
    auto made = transaction([&]() -> Result<bool> {
      Statement find(db_, "SELECT expires_at, used_at FROM invitations WHERE token_hash = ?");
      auto row = find.bind(tokenHash).step();
      if (!row) return fail(row.error());
      if (!*row) return false;
      if (find.number(1) != 0) {
        use.What = Outcome::Used;
        return false;
      }
      if (find.number(0) <= now) {
        use.What = Outcome::Expired;
        return false;
      }
      Statement add(db_, "INSERT INTO users(name, password_hash) VALUES(?, ?)");
      if (auto r = add.bind(name).bind(passwordHash).run(); !r) {
        if (sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_UNIQUE) return fail(r.error());
        use.What = Outcome::NameTaken;
        return false;
      }
      use.UserID = sqlite3_last_insert_rowid(db_);
      Statement mark(db_, "UPDATE invitations SET used_at = ? WHERE token_hash = ?");
      if (auto r = mark.bind(now).bind(tokenHash).run(); !r) return fail(r.error());
      use.What = Outcome::Created;
      return true;
    });
    if (!made) return fail(made.error());
    return use;
  }

  Result<> addSession(const SessionRecord& session) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "INSERT INTO sessions(token_hash, user_id, machine_id, expires_at) VALUES(?, ?, ?, ?)");
    return s.bind(session.TokenHash).bind(session.UserID).bindOrNull(session.MachineID).bind(session.ExpiresAt).run();
  }

  Result<std::optional<SessionRecord>> findSession(const std::string& tokenHash, UnixSeconds now) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                "SELECT token_hash, user_id, coalesce(machine_id, ''), expires_at, last_used_at FROM sessions "
                "WHERE token_hash = ? AND expires_at > ? "
                "AND user_id IN (SELECT id FROM users WHERE disabled_at = 0)");
    return one<SessionRecord>(s.bind(tokenHash).bind(now), [](const Statement& r) {
      return SessionRecord{r.text(0), r.number(1), r.text(2), r.number(3), r.number(4)};
    });
  }

  Result<> removeSession(const std::string& tokenHash) override {
    std::lock_guard lock(mu_);
    auto removed = transaction([&]() -> Result<bool> {
      if (auto r = announce("session", "SELECT token_hash FROM sessions WHERE token_hash = ?", tokenHash); !r) {
        return fail(r.error());
      }
      Statement s(db_, "DELETE FROM sessions WHERE token_hash = ?");
      return changed(s.bind(tokenHash));
    });
    if (!removed) return fail(removed.error());
    return {};
  }

  Result<std::vector<SessionRecord>> controllersOf(std::int64_t userID, UnixSeconds now) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                "SELECT token_hash, user_id, machine_id, expires_at, last_used_at FROM sessions "
                "WHERE user_id = ? AND machine_id IS NOT NULL AND expires_at > ? ORDER BY machine_id, token_hash");
    return all<SessionRecord>(s.bind(userID).bind(now), [](const Statement& r) {
      return SessionRecord{r.text(0), r.number(1), r.text(2), r.number(3), r.number(4)};
    });
  }

  Result<> noteSessionUsed(const std::string& tokenHash, UnixSeconds at, UnixSeconds expiresAt) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "UPDATE sessions SET last_used_at = ?, expires_at = ? WHERE token_hash = ?");
    return s.bind(at).bind(expiresAt).bind(tokenHash).run();
  }

  Result<> addDeviceCode(const DeviceCodeRecord& code) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                "INSERT INTO device_codes(device_code_hash, user_code, machine_name, os, host_hint, address, "
                "expires_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
    return s.bind(code.DeviceCodeHash)
        .bind(code.UserCode)
        .bind(code.MachineName)
        .bind(code.OS)
        .bind(code.HostHint)
        .bind(code.Address)
        .bind(code.ExpiresAt)
        .run();
  }

  Result<std::optional<DeviceCodeRecord>> deviceCodeByUserCode(const std::string& userCode, UnixSeconds now) override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kDeviceColumns +
                      " FROM device_codes WHERE user_code = ? AND expires_at > ?")
                         .c_str());
    return one<DeviceCodeRecord>(s.bind(userCode).bind(now), deviceFrom);
  }

  Result<std::optional<DeviceCodeRecord>> deviceCodeByHash(const std::string& deviceCodeHash) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                (std::string("SELECT ") + kDeviceColumns + " FROM device_codes WHERE device_code_hash = ?").c_str());
    return one<DeviceCodeRecord>(s.bind(deviceCodeHash), deviceFrom);
  }

  Result<> notePoll(const std::string& deviceCodeHash, UnixSeconds at) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "UPDATE device_codes SET last_poll_at = ? WHERE device_code_hash = ?");
    return s.bind(at).bind(deviceCodeHash).run();
  }

  Result<bool> approveDeviceCode(const std::string& userCode, UnixSeconds now, const MachineRecord& machine) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      Statement add(db_,
                    "INSERT INTO machines(id, user_id, name, os, host_hint, pairing_secret) VALUES(?, ?, ?, ?, ?, ?)");
      if (auto r = add.bind(machine.ID)
                       .bind(machine.UserID)
                       .bind(machine.Name)
                       .bind(machine.OS)
                       .bind(machine.HostHint)
                       .bind(machine.PairingSecret)
                       .run();
          !r) {
        return fail(r.error());
      }
      Statement mark(db_,
                     "UPDATE device_codes SET user_id = ?, machine_id = ? "
                     "WHERE user_code = ? AND expires_at > ? AND machine_id IS NULL");
      return changed(mark.bind(machine.UserID).bind(machine.ID).bind(userCode).bind(now));
    });
  }

  Result<bool> collectDeviceCode(const std::string& deviceCodeHash, const std::string& agentTokenHash,
                                 const SessionRecord& controller) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      Statement take(db_, "DELETE FROM device_codes WHERE device_code_hash = ? AND machine_id = ?");
      auto taken = changed(take.bind(deviceCodeHash).bind(controller.MachineID));
      if (!taken || !*taken) return taken;
      Statement token(db_, "UPDATE machines SET agent_token_hash = ? WHERE id = ?");
      if (auto r = token.bind(agentTokenHash).bind(controller.MachineID).run(); !r) return fail(r.error());
      Statement session(db_, "INSERT INTO sessions(token_hash, user_id, machine_id, expires_at) VALUES(?, ?, ?, ?)");
      if (auto r = session.bind(controller.TokenHash)
                       .bind(controller.UserID)
                       .bind(controller.MachineID)
                       .bind(controller.ExpiresAt)
                       .run();
          !r) {
        return fail(r.error());
      }
      return true;
    });
  }

  Result<> removeExpiredDeviceCodes(UnixSeconds now) override {
    std::lock_guard lock(mu_);
    auto removed = transaction([&]() -> Result<bool> {
      // A machine approved but never collected goes with its code.
      Statement machines(db_,
                         "DELETE FROM machines WHERE agent_token_hash = '' AND id IN "
                         "(SELECT machine_id FROM device_codes WHERE expires_at <= ?)");
      if (auto r = machines.bind(now).run(); !r) return fail(r.error());
      Statement codes(db_, "DELETE FROM device_codes WHERE expires_at <= ?");
      if (auto r = codes.bind(now).run(); !r) return fail(r.error());
      Statement sessions(db_, "DELETE FROM sessions WHERE expires_at <= ?");
      if (auto r = sessions.bind(now).run(); !r) return fail(r.error());
      return true;
    });
    if (!removed) return fail(removed.error());
    return {};
  }

  Result<std::optional<MachineRecord>> machineByID(const std::string& id) override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kMachineColumns + " FROM machines WHERE id = ?").c_str());
    return one<MachineRecord>(s.bind(id), machineFrom);
  }

  Result<std::vector<MachineRecord>> machinesOf(std::int64_t userID) override {
    std::lock_guard lock(mu_);
    Statement s(db_, (std::string("SELECT ") + kMachineColumns +
                      " FROM machines WHERE user_id = ? AND agent_token_hash != '' ORDER BY name, id")
                         .c_str());
    return all<MachineRecord>(s.bind(userID), machineFrom);
  }

  Result<bool> renameMachine(const std::string& id, std::int64_t userID, const std::string& name) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "UPDATE machines SET name = ? WHERE id = ? AND user_id = ?");
    return changed(s.bind(name).bind(id).bind(userID));
  }

  Result<bool> removeMachine(const std::string& id, std::int64_t userID) override {
    std::lock_guard lock(mu_);
    return transaction([&]() -> Result<bool> {
      if (auto r = announce("machine", "SELECT id FROM machines WHERE id = ?", id); !r) return fail(r.error());
      Statement s(db_, "DELETE FROM machines WHERE id = ? AND user_id = ?");
      return changed(s.bind(id).bind(userID));
    });
  }

  Result<> noteSeen(const std::string& id, UnixSeconds at, const std::optional<std::string>& hostHint) override {
    std::lock_guard lock(mu_);
    if (hostHint) {
      Statement s(db_, "UPDATE machines SET last_seen_at = ?, host_hint = ? WHERE id = ?");
      return s.bind(at).bind(*hostHint).bind(id).run();
    }
    Statement s(db_, "UPDATE machines SET last_seen_at = ? WHERE id = ?");
    return s.bind(at).bind(id).run();
  }

  Result<bool> addPushSubscription(const PushSubscriptionRecord& subscription) override {
    std::lock_guard lock(mu_);
    Statement s(db_,
                "INSERT INTO push_subscriptions(user_id, endpoint, p256dh, auth) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(endpoint) DO UPDATE SET p256dh = excluded.p256dh, auth = excluded.auth "
                "WHERE push_subscriptions.user_id = excluded.user_id");
    return changed(s.bind(subscription.UserID).bind(subscription.Endpoint).bind(subscription.P256dh).bind(subscription.Auth));
  }

  Result<std::vector<PushSubscriptionRecord>> pushSubscriptionsOf(std::int64_t userID) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT id, user_id, endpoint, p256dh, auth FROM push_subscriptions WHERE user_id = ? ORDER BY id");
    return all<PushSubscriptionRecord>(s.bind(userID), [](const Statement& r) {
      return PushSubscriptionRecord{r.number(0), r.number(1), r.text(2), r.text(3), r.text(4)};
    });
  }

  Result<> removePushSubscription(const std::string& endpoint) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "DELETE FROM push_subscriptions WHERE endpoint = ?");
    return s.bind(endpoint).run();
  }

  Result<std::optional<std::string>> setting(const std::string& key) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT value FROM settings WHERE key = ?");
    return one<std::string>(s.bind(key), [](const Statement& r) { return r.text(0); });
  }

  Result<std::string> addSetting(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    Statement add(db_, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO NOTHING");
    if (auto added = add.bind(key).bind(value).run(); !added) return fail(added.error());
    Statement get(db_, "SELECT value FROM settings WHERE key = ?");
    auto stored = one<std::string>(get.bind(key), [](const Statement& r) { return r.text(0); });
    if (!stored) return fail(stored.error());
    if (!*stored) return fail("setting " + key + " vanished");
    return **stored;
  }

  Result<StoreContents> contents() override {
    std::lock_guard lock(mu_);
    StoreContents out;
    // One read transaction: a consistent picture while the hub writes.
    if (auto r = exec("BEGIN"); !r) return fail(r.error());
    auto read = [&]() -> Result<> {
      Statement users(db_, (std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id").c_str());
      auto u = all<UserRecord>(users, userFrom);
      if (!u) return fail(u.error());
      out.Users = std::move(*u);
      Statement machines(db_, (std::string("SELECT ") + kMachineColumns + " FROM machines ORDER BY id").c_str());
      auto m = all<MachineRecord>(machines, machineFrom);
      if (!m) return fail(m.error());
      out.Machines = std::move(*m);
      Statement sessions(db_,
                         "SELECT token_hash, user_id, coalesce(machine_id, ''), expires_at, last_used_at FROM sessions "
                         "ORDER BY token_hash");
      auto s = all<SessionRecord>(sessions, [](const Statement& r) {
        return SessionRecord{r.text(0), r.number(1), r.text(2), r.number(3), r.number(4)};
      });
      if (!s) return fail(s.error());
      out.Sessions = std::move(*s);
      Statement codes(db_,
                      (std::string("SELECT ") + kDeviceColumns + " FROM device_codes ORDER BY device_code_hash").c_str());
      auto c = all<DeviceCodeRecord>(codes, deviceFrom);
      if (!c) return fail(c.error());
      out.DeviceCodes = std::move(*c);
      Statement pushes(db_, "SELECT id, user_id, endpoint, p256dh, auth FROM push_subscriptions ORDER BY id");
      auto p = all<PushSubscriptionRecord>(pushes, [](const Statement& r) {
        return PushSubscriptionRecord{r.number(0), r.number(1), r.text(2), r.text(3), r.text(4)};
      });
      if (!p) return fail(p.error());
      out.PushSubscriptions = std::move(*p);
      Statement settings(db_, "SELECT key, value FROM settings ORDER BY key");
      auto kv = all<std::pair<std::string, std::string>>(settings, [](const Statement& r) {
        return std::pair(r.text(0), r.text(1));
      });
      if (!kv) return fail(kv.error());
      out.Settings = std::move(*kv);
      return {};
    }();
    exec("COMMIT");
    if (!read) return fail(read.error());
    return out;
  }

  Result<> fill(const StoreContents& in) override {
    std::lock_guard lock(mu_);
    auto filled = transaction([&]() -> Result<bool> {
      Statement count(db_,
                      "SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM machines) + "
                      "(SELECT count(*) FROM sessions) + (SELECT count(*) FROM device_codes) + "
                      "(SELECT count(*) FROM push_subscriptions) + (SELECT count(*) FROM settings)");
      auto row = count.step();
      if (!row) return fail(row.error());
      if (count.number(0) != 0) return fail("the store is not empty");
      for (const auto& u : in.Users) {
        Statement s(db_, "INSERT INTO users(id, name, password_hash, webhook_url, disabled_at) VALUES(?, ?, ?, ?, ?)");
        if (auto r = s.bind(u.ID).bind(u.Name).bind(u.PasswordHash).bind(u.WebhookURL).bind(u.DisabledAt).run(); !r) {
          return fail(r.error());
        }
      }
      for (const auto& m : in.Machines) {
        Statement s(db_,
                    "INSERT INTO machines(id, user_id, name, os, host_hint, agent_token_hash, pairing_secret, "
                    "last_seen_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        if (auto r = s.bind(m.ID).bind(m.UserID).bind(m.Name).bind(m.OS).bind(m.HostHint).bind(m.AgentTokenHash)
                         .bind(m.PairingSecret).bind(m.LastSeenAt).run();
            !r) {
          return fail(r.error());
        }
      }
      for (const auto& x : in.Sessions) {
        Statement s(db_,
                    "INSERT INTO sessions(token_hash, user_id, machine_id, expires_at, last_used_at) VALUES(?, ?, ?, ?, ?)");
        if (auto r = s.bind(x.TokenHash).bind(x.UserID).bindOrNull(x.MachineID).bind(x.ExpiresAt).bind(x.LastUsedAt).run();
            !r) {
          return fail(r.error());
        }
      }
      for (const auto& c : in.DeviceCodes) {
        Statement s(db_,
                    "INSERT INTO device_codes(device_code_hash, user_code, machine_name, os, host_hint, address, "
                    "expires_at, last_poll_at, user_id, machine_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(c.DeviceCodeHash).bind(c.UserCode).bind(c.MachineName).bind(c.OS).bind(c.HostHint).bind(c.Address)
            .bind(c.ExpiresAt).bind(c.LastPollAt);
        if (c.UserID != 0) {
          s.bind(c.UserID);
        } else {
          s.bindOrNull("");
        }
        if (auto r = s.bindOrNull(c.MachineID).run(); !r) return fail(r.error());
      }
      for (const auto& p : in.PushSubscriptions) {
        Statement s(db_, "INSERT INTO push_subscriptions(id, user_id, endpoint, p256dh, auth) VALUES(?, ?, ?, ?, ?)");
        if (auto r = s.bind(p.ID).bind(p.UserID).bind(p.Endpoint).bind(p.P256dh).bind(p.Auth).run(); !r) {
          return fail(r.error());
        }
      }
      for (const auto& [key, value] : in.Settings) {
        Statement s(db_, "INSERT INTO settings(key, value) VALUES(?, ?)");
        if (auto r = s.bind(key).bind(value).run(); !r) return fail(r.error());
      }
      return true;
    });
    if (!filled) return fail(filled.error());
    return {};
  }

 private:
  Result<> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      Error e(std::string("sqlite: ") + (message ? message : "error"));
      sqlite3_free(message);
      return fail(e);
    }
    return {};
  }

  // Runs body inside one transaction: committed when it succeeds and says
  // true, rolled back otherwise.
  template <class Body>
  Result<bool> transaction(Body body) {
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
    Result<bool> result = body();
    if (result && *result) {
      if (auto r = exec("COMMIT"); !r) {
        exec("ROLLBACK");
        return fail(r.error());
      }
    } else {
      exec("ROLLBACK");
    }
    return result;
  }

  // Writes down a revocation of each subject that `subjects` (a query of
  // one column, given `key`) finds, and forgets those written long ago.
  // Inside the transaction of the change.
  Result<> announce(const char* kind, const std::string& subjects, const std::string& key) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    Statement forget(db_, "DELETE FROM revocations WHERE at < ?");
    if (auto r = forget.bind(now - kRevocationsKeptSeconds).run(); !r) return r;
    Statement s(db_, ("INSERT INTO revocations(kind, subject, at) SELECT ?, found.*, ? FROM (" + subjects +
                      ") AS found").c_str());
    return s.bind(std::string(kind)).bind(now).bind(key).run();
  }

  Result<bool> changed(Statement& s) {
    if (auto r = s.run(); !r) return fail(r.error());
    return sqlite3_changes(db_) > 0;
  }

  template <class T, class From>
  static Result<std::optional<T>> one(Statement& s, From from) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<T>();
    return std::optional<T>(from(s));
  }

  template <class T, class From>
  static Result<std::vector<T>> all(Statement& s, From from) {
    std::vector<T> out;
    for (;;) {
      auto row = s.step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      out.push_back(from(s));
    }
  }

  sqlite3* db_;
  std::string path_;
  std::mutex mu_;
};

}  // namespace

std::span<const char* const> sqliteMigrations() { return kMigrations; }

Result<std::unique_ptr<Store>> openSQLiteStore(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(db, "open " + path);
    sqlite3_close(db);
    return fail(e);
  }
  auto store = std::make_unique<SQLiteStore>(db, path);
  if (auto r = store->migrate(); !r) return fail(r.error().wrap("open " + path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tarnwick::hub
