// The hub's durable state: accounts, their browser sessions and controller
// tokens, device codes waiting for approval, machines, push subscriptions and
// the hub's own settings. One interface, implemented on SQLite (one node, the
// default) and on PostgreSQL (a database server the hub reaches over the
// network).
// Calls block: the hub runs them on the blocking pool, never on the io thread.
// Every secret the hub issues is stored as a hash (hub/secrets.hpp); the
// pairing secret is the one value kept readable, because the machine list
// hands it to the account's controllers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tarnwick::hub {

using UnixSeconds = std::int64_t;

struct UserRecord {
  std::int64_t ID = 0;
  std::string Name;
  std::string PasswordHash;
  std::string WebhookURL;  // empty: none
  UnixSeconds DisabledAt = 0;  // 0: the account may sign in

  bool operator==(const UserRecord&) const = default;
};

// An invitation to make an account of one's own: the one-time token of its
// link, kept as a hash.
struct InvitationRecord {
  std::string TokenHash;
  UnixSeconds ExpiresAt = 0;
  UnixSeconds UsedAt = 0;  // 0: not yet

  bool operator==(const InvitationRecord&) const = default;
};

// What using an invitation came to.
struct InvitationUse {
  enum class Outcome { Created, Unknown, Used, Expired, NameTaken };
  Outcome What = Outcome::Unknown;
  std::int64_t UserID = 0;  // the account made
};

// A bearer credential of an account: a browser session (cookie) or a
// controller token handed to a machine at login (MachineID set; removed with
// the machine, and with a change of the account's password).
struct SessionRecord {
  std::string TokenHash;
  std::int64_t UserID = 0;
  std::string MachineID;
  UnixSeconds ExpiresAt = 0;
  UnixSeconds LastUsedAt = 0;  // controller tokens: 0 until first used

  bool operator==(const SessionRecord&) const = default;
};

struct DeviceCodeRecord {
  std::string DeviceCodeHash;
  std::string UserCode;  // normalized, without the dash
  std::string MachineName;
  std::string OS;
  std::string HostHint;
  std::string Address;  // where the agent asked from
  UnixSeconds ExpiresAt = 0;
  UnixSeconds LastPollAt = 0;
  // Set by the approval: the account and the machine made for it; empty
  // MachineID while pending.
  std::int64_t UserID = 0;
  std::string MachineID;

  bool operator==(const DeviceCodeRecord&) const = default;
};

struct MachineRecord {
  std::string ID;
  std::int64_t UserID = 0;
  std::string Name;
  std::string OS;
  std::string HostHint;
  std::string AgentTokenHash;  // empty until the agent has collected its token
  std::string PairingSecret;   // base64, as handed to controllers
  UnixSeconds LastSeenAt = 0;  // 0: never

  bool operator==(const MachineRecord&) const = default;
};

struct PushSubscriptionRecord {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Endpoint;
  std::string P256dh;  // base64url, as the browser gives it
  std::string Auth;    // base64url

  bool operator==(const PushSubscriptionRecord&) const = default;
};

// Every record of a store, for copying one store into another.
struct StoreContents {
  std::vector<UserRecord> Users;
  std::vector<MachineRecord> Machines;
  std::vector<SessionRecord> Sessions;
  std::vector<DeviceCodeRecord> DeviceCodes;
  std::vector<PushSubscriptionRecord> PushSubscriptions;
  std::vector<std::pair<std::string, std::string>> Settings;  // key, value

  bool operator==(const StoreContents&) const = default;
};

// A hub node of a cluster, as the other nodes reach it.
struct NodeRecord {
  std::string ID;
  std::string Address;  // http:// or https://, host and port

  bool operator==(const NodeRecord&) const = default;
};

// A change of the store that takes access away at once: every node closes
// the links and clients it leaves without a right.
struct Revocation {
  enum class Kind {
    Machine,   // Subject: the machine removed
    User,      // Subject: the id of the account removed
    Password,  // Subject: the id of the account whose browser sessions ended
    Session,   // Subject: the token hash of the session that ended
    // Revocations may have been missed (the listener was cut off from the
    // database): whoever listens checks what it holds against the store.
    Recheck,
  };
  Kind What = Kind::Recheck;
  std::string Subject;

  bool operator==(const Revocation&) const = default;
};

// A revocation as the stores write it down: its kind's word ("machine",
// "user", "password", "session") and its subject; nothing for another word.
inline std::optional<Revocation> revocationFrom(std::string_view kind, std::string subject) {
  using Kind = Revocation::Kind;
  if (kind == "machine") return Revocation{Kind::Machine, std::move(subject)};
  if (kind == "user") return Revocation{Kind::User, std::move(subject)};
  if (kind == "password") return Revocation{Kind::Password, std::move(subject)};
  if (kind == "session") return Revocation{Kind::Session, std::move(subject)};
  return std::nullopt;
}

// Listening for revocations; it ends when this goes.
class Listening {
 public:
  virtual ~Listening() = default;
};

// Where the agents' links are when several hub nodes share one database:
// each node holds a lease that it renews, and records each link it holds.
// A node whose lease ran out is dead; its links no longer count. Times are
// the database's, so the nodes' clocks need not agree.
class Directory {
 public:
  virtual ~Directory() = default;

  // Registers the node or renews its lease for `lease` from now; true when
  // the node had no record (first call, or it was given up for dead): its
  // links must then be recorded again.
  virtual Result<bool> renewNode(const NodeRecord& node, std::chrono::seconds lease) = 0;
  // Removes the node with its links (on leaving).
  virtual Result<> removeNode(const std::string& nodeID) = 0;
  // Forgets nodes whose lease ran out more than `grace` ago, with their links.
  virtual Result<> removeDeadNodes(std::chrono::seconds grace) = 0;

  virtual Result<> addLink(const std::string& nodeID, std::uint64_t linkID, const std::string& machineID) = 0;
  virtual Result<> removeLink(const std::string& nodeID, std::uint64_t linkID) = 0;
  // Replaces every link record of the node by these (link id, machine id);
  // links of machines that no longer exist are left out.
  virtual Result<> replaceLinks(const std::string& nodeID,
                                const std::vector<std::pair<std::uint64_t, std::string>>& links) = 0;

  // The live nodes holding a link of the machine.
  virtual Result<std::vector<NodeRecord>> nodesLinking(const std::string& machineID) = 0;
  // The account's machines with a link on a live node.
  virtual Result<std::vector<std::string>> linkedMachines(std::int64_t userID) = 0;

};

class Store {
 public:
  virtual ~Store() = default;

  // The directory of a store that several nodes can share; nothing for a
  // store of one node.
  virtual Directory* directory() { return nullptr; }

  // Calls `heard` (on a thread of its own) for every revocation that any
  // hub process (the hub's commands too) commits on this store from now on,
  // until the returned object goes. After revocations may have been missed
  // (a lost connection, made again) it hears a Recheck.
  virtual std::unique_ptr<Listening> listen(std::function<void(const Revocation&)> heard) = 0;

  // Accounts. addUser fails when the name is taken.
  virtual Result<std::int64_t> addUser(const std::string& name, const std::string& passwordHash) = 0;
  virtual Result<std::optional<UserRecord>> findUser(const std::string& name) = 0;
  virtual Result<std::optional<UserRecord>> userByID(std::int64_t id) = 0;
  virtual Result<std::vector<UserRecord>> listUsers() = 0;
  // Removes the account with its machines, sessions and subscriptions;
  // false when there was no such account.
  virtual Result<bool> removeUser(const std::string& name) = 0;
  // Sets the password and ends every session and controller token of the
  // account.
  virtual Result<bool> setPassword(const std::string& name, const std::string& passwordHash) = 0;
  virtual Result<> setWebhook(std::int64_t userID, const std::string& url) = 0;
  // Disables the account (disabledAt > 0), keeping its data: its sessions
  // and controller tokens no longer count and every hub process closes what
  // it carries for it, as for a removal. 0 enables it again. False when
  // there is no such account.
  virtual Result<bool> setDisabled(const std::string& name, UnixSeconds disabledAt) = 0;

  // Invitations. useInvitation makes the account an unused, unexpired
  // invitation allows and marks the invitation used, in one step.
  virtual Result<> addInvitation(const InvitationRecord& invitation) = 0;
  virtual Result<std::optional<InvitationRecord>> invitation(const std::string& tokenHash) = 0;
  virtual Result<InvitationUse> useInvitation(const std::string& tokenHash, UnixSeconds now, const std::string& name,
                                              const std::string& passwordHash) = 0;

  // Sessions and controller tokens.
  virtual Result<> addSession(const SessionRecord& session) = 0;
  // The session with this hash while it has not expired and its account
  // is not disabled.
  virtual Result<std::optional<SessionRecord>> findSession(const std::string& tokenHash, UnixSeconds now) = 0;
  virtual Result<> removeSession(const std::string& tokenHash) = 0;
  // The account's controller tokens that have not expired, by machine.
  virtual Result<std::vector<SessionRecord>> controllersOf(std::int64_t userID, UnixSeconds now) = 0;
  // A controller token was used at `at`: it now expires at expiresAt.
  virtual Result<> noteSessionUsed(const std::string& tokenHash, UnixSeconds at, UnixSeconds expiresAt) = 0;

  // Device codes. A user code is unique among the codes that have not
  // expired; addDeviceCode fails on a clash (the caller draws another).
  virtual Result<> addDeviceCode(const DeviceCodeRecord& code) = 0;
  virtual Result<std::optional<DeviceCodeRecord>> deviceCodeByUserCode(const std::string& userCode,
                                                                       UnixSeconds now) = 0;
  virtual Result<std::optional<DeviceCodeRecord>> deviceCodeByHash(const std::string& deviceCodeHash) = 0;
  virtual Result<> notePoll(const std::string& deviceCodeHash, UnixSeconds at) = 0;
  // Marks a pending, unexpired code approved for the account and creates its
  // machine (without an agent token yet); false when the code is no longer
  // pending.
  virtual Result<bool> approveDeviceCode(const std::string& userCode, UnixSeconds now, const MachineRecord& machine) = 0;
  // Hands an approved code's machine its agent token and the account a
  // controller token, and forgets the code, in one step: false when the code
  // was collected already.
  virtual Result<bool> collectDeviceCode(const std::string& deviceCodeHash, const std::string& agentTokenHash,
                                         const SessionRecord& controller) = 0;
  virtual Result<> removeExpiredDeviceCodes(UnixSeconds now) = 0;

  // Machines.
  virtual Result<std::optional<MachineRecord>> machineByID(const std::string& id) = 0;
  virtual Result<std::vector<MachineRecord>> machinesOf(std::int64_t userID) = 0;
  virtual Result<bool> renameMachine(const std::string& id, std::int64_t userID, const std::string& name) = 0;
  // Removes the machine with its controller tokens; false when the account
  // has no such machine.
  virtual Result<bool> removeMachine(const std::string& id, std::int64_t userID) = 0;
  virtual Result<> noteSeen(const std::string& id, UnixSeconds at, const std::optional<std::string>& hostHint) = 0;

  // Push subscriptions, one per endpoint. Adding an endpoint the account
  // has already updates its keys; false (nothing changed) when the endpoint
  // belongs to another account: a subscription never moves between them.
  virtual Result<bool> addPushSubscription(const PushSubscriptionRecord& subscription) = 0;
  virtual Result<std::vector<PushSubscriptionRecord>> pushSubscriptionsOf(std::int64_t userID) = 0;
  virtual Result<> removePushSubscription(const std::string& endpoint) = 0;

  // The hub's own settings (its VAPID key, ...). A setting, once made,
  // stays: addSetting stores the value only when the key has none yet (two
  // nodes starting at once must not each keep a key of their own) and
  // answers the value stored.
  virtual Result<std::optional<std::string>> setting(const std::string& key) = 0;
  virtual Result<std::string> addSetting(const std::string& key, const std::string& value) = 0;

  // Everything in the store, each table in the order of its key.
  virtual Result<StoreContents> contents() = 0;
  // Writes contents, ids kept, into this store in one step; fails (writing
  // nothing) unless the store is empty.
  virtual Result<> fill(const StoreContents& contents) = 0;
};

// Opens (creating and migrating as needed) the SQLite store at path.
Result<std::unique_ptr<Store>> openSQLiteStore(const std::string& path);

// True for the connection strings openPostgresStore takes: postgres:// and
// postgresql:// URLs.
bool isPostgresURL(const std::string& text);
// Opens the PostgreSQL store that the URL names, migrating its schema as
// needed. The URL is a secret (it may hold a password): errors never repeat
// it.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url);
// The URL for messages: user, host, port and database, without password
// or other parameters.
std::string describePostgresURL(const std::string& url);

}  // namespace tarnwick::hub
