// The routes of a signed-in account: signing in and out, who is signed
// in, and the account's machines.
#include "hub/http/hub.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/http/route_support.hpp"
#include "hub/secrets.hpp"
#include "hub/store/timestamps.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

asio::awaitable<Reply> Hub::login(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string name = textField(*body, "username");
  const std::string password = textField(*body, "password");
  // No account has a longer name: such a name is never a key of a table.
  if (name.empty() || name.size() > kUserNameLimit) co_return Reply::error(401, "wrong user name or password");
  const auto now = Clock::now();
  const std::string accountKey = "user:" + name;
  const std::string addressKey = "addr:" + hub::addressKey(request.Address);
  for (const auto& key : {accountKey, addressKey}) {
    if (auto wait = loginThrottle_.wait(key, now)) co_return tooMany(*wait);
  }
  // Counted before anything is awaited: attempts made side by side get no
  // more tries than attempts made one after the other. A success gives its
  // attempt back.
  loginThrottle_.count(accountKey, now);
  loginThrottle_.count(addressKey, now);
  auto findUserJob = [s = store_, name] { return s->findUser(name); };
  auto user = co_await runBlocking(std::move(findUserJob));
  if (!user) co_return storeFailed(user.error());
  // The hash runs whether or not the name exists, so timing does not tell.
  static const std::string kNoSuchUser = hashPassword("no such user").value_or("");
  const std::string storedHash = *user ? (*user)->PasswordHash : kNoSuchUser;
  // Awaited on its own: GCC 12 miscompiles a co_await inside a larger
  // expression.
  const std::optional<bool> matches = co_await passwordChecks_.verify(storedHash, password);
  if (!matches) {
    // Too many checks queued: this attempt was not tried.
    loginThrottle_.giveBack(accountKey);
    loginThrottle_.giveBack(addressKey);
    Reply busy = Reply::error(503, "busy; try again shortly");
    busy.Headers.emplace_back("Retry-After", "2");
    co_return busy;
  }
  const bool ok = *matches && user->has_value();
  if (!ok) co_return Reply::error(401, "wrong user name or password");
  loginThrottle_.clear(accountKey);
  loginThrottle_.giveBack(addressKey);
  if ((*user)->DisabledAt != 0) co_return Reply::error(403, "this account is disabled");
  const std::string token = newToken();
  SessionRecord session{tokenHash(token), (*user)->ID, "", unixNow() + kBrowserSessionLifetime, 0};
  auto addSessionJob = [s = store_, session] { return s->addSession(session); };
  auto added = co_await runBlocking(std::move(addSessionJob));
  if (!added) co_return storeFailed(added.error());
  std::string out = "{";
  appendField(out, "sessionToken", token, true);
  out += "}";
  Reply reply = Reply::json(200, std::move(out));
  reply.Headers.emplace_back("Set-Cookie", sessionCookie(request, token, kBrowserSessionLifetime));
  co_return reply;
}

asio::awaitable<Reply> Hub::whoAmI(const Request& request) {
  auto caller = co_await account(request, false);
  if (!caller) co_return caller.Refusal;
  auto userByIDJob = [s = store_, id = caller->UserID] { return s->userByID(id); };
  auto user = co_await runBlocking(std::move(userByIDJob));
  if (!user) co_return storeFailed(user.error());
  if (!*user) co_return Reply::error(401, "not signed in");
  std::string out = "{";
  appendField(out, "username", (*user)->Name, true);
  appendField(out, "webhookUrl", (*user)->WebhookURL);
  out += "}";
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::logout(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  auto removeSessionJob = [s = store_, h = caller->TokenHash] { return s->removeSession(h); };
  auto removed = co_await runBlocking(std::move(removeSessionJob));
  if (!removed) co_return storeFailed(removed.error());
  // The terminals this session or token has open end with it (on other
  // nodes, when the store tells them).
  closeClients([&](const RelayedClient& c) { return c.TokenHash == caller->TokenHash; }, "signed out");
  Reply reply = Reply::json(200, "{}");
  reply.Headers.emplace_back("Set-Cookie", sessionCookie(request, "", 0));
  co_return reply;
}
asio::awaitable<Reply> Hub::machines(const Request& request) {
  auto caller = co_await account(request, false);
  if (!caller) co_return caller.Refusal;
  auto machinesOfJob = [s = store_, id = caller->UserID] { return s->machinesOf(id); };
  auto list = co_await runBlocking(std::move(machinesOfJob));
  if (!list) co_return storeFailed(list.error());
  // On a cluster a machine may be linked to another node.
  std::set<std::string> linkedElsewhere;
  if (cluster_) {
    auto linked = co_await cluster_->linkedMachines(caller->UserID);
    if (!linked) co_return storeFailed(linked.error());
    linkedElsewhere = std::move(*linked);
  }
  std::string out = "{\"machines\":[";
  bool first = true;
  for (const MachineRecord& m : *list) {
    if (!first) out += ',';
    first = false;
    out += '{';
    appendField(out, "id", m.ID, true);
    appendField(out, "name", m.Name);
    appendField(out, "os", m.OS);
    appendField(out, "hostHint", m.HostHint);
    appendField(out, "pairingSecret", m.PairingSecret);
    if (m.LastSeenAt > 0) appendField(out, "lastSeenAt", rfc3339(m.LastSeenAt));
    const bool online = relay_.online(m.ID) || linkedElsewhere.contains(m.ID);
    out += std::string(",\"online\":") + (online ? "true" : "false") + "}";
  }
  out += "]}";
  Reply reply = Reply::json(200, std::move(out));
  reply.Headers.emplace_back("Cache-Control", "no-store");
  co_return reply;
}

asio::awaitable<Reply> Hub::changeMachine(const Request& request, const std::string& id) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
  if (request.method() == "DELETE") {
    auto removeMachineJob = [s = store_, id, u = caller->UserID] { return s->removeMachine(id, u); };
    auto removed = co_await runBlocking(std::move(removeMachineJob));
    if (!removed) co_return storeFailed(removed.error());
    if (!*removed) co_return Reply::error(404, "no such machine");
    // The agent token is gone with the record: its links end now, and its
    // next dial or beat is refused.
    relay_.closeMachine(id, kClosePolicyViolation, "machine removed");
    closeClients([&](const RelayedClient& c) { return c.ControllerMachine == id; }, "machine removed");
    logger::print("[hub] machine " + id + " removed");
    co_return Reply::json(200, "{}");
  }
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  std::string name = clip(textField(*body, "name"), kNameLimit);
  if (name.empty()) co_return Reply::error(400, "name missing");
  auto renameMachineJob = [s = store_, id, u = caller->UserID, name] { return s->renameMachine(id, u, name); };
  auto renamed = co_await runBlocking(std::move(renameMachineJob));
  if (!renamed) co_return storeFailed(renamed.error());
  if (!*renamed) co_return Reply::error(404, "no such machine");
  co_return Reply::json(200, "{}");
}

// The account's controller tokens: each machine's, with when it was last
// used. A token is named by the start of its hash.
asio::awaitable<Reply> Hub::controllers(const Request& request) {
  auto caller = co_await account(request, false);
  if (!caller) co_return caller.Refusal;
  auto listJob = [s = store_, u = caller->UserID] { return s->controllersOf(u, unixNow()); };
  auto list = co_await runBlocking(std::move(listJob));
  if (!list) co_return storeFailed(list.error());
  auto machinesJob = [s = store_, u = caller->UserID] { return s->machinesOf(u); };
  auto machines = co_await runBlocking(std::move(machinesJob));
  if (!machines) co_return storeFailed(machines.error());
  std::string out = "{\"tokens\":[";
  bool first = true;
  for (const SessionRecord& token : *list) {
    auto machine = std::ranges::find(*machines, token.MachineID, &MachineRecord::ID);
    if (!first) out += ',';
    first = false;
    out += '{';
    appendField(out, "id", token.TokenHash.substr(0, kTokenIDLength), true);
    appendField(out, "machineId", token.MachineID);
    appendField(out, "machineName", machine == machines->end() ? std::string() : machine->Name);
    if (token.LastUsedAt > 0) appendField(out, "lastUsedAt", rfc3339(token.LastUsedAt));
    appendField(out, "expiresAt", rfc3339(token.ExpiresAt));
    out += std::string(",\"current\":") + (token.TokenHash == caller->TokenHash ? "true" : "false") + "}";
  }
  out += "]}";
  Reply reply = Reply::json(200, std::move(out));
  reply.Headers.emplace_back("Cache-Control", "no-store");
  co_return reply;
}

// Ends a controller token: its clients close here and on every node, and
// its machine can no longer list or reach the account's machines (its own
// link stays: it has its own token).
asio::awaitable<Reply> Hub::revokeController(const Request& request, const std::string& id) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
  auto listJob = [s = store_, u = caller->UserID] { return s->controllersOf(u, unixNow()); };
  auto list = co_await runBlocking(std::move(listJob));
  if (!list) co_return storeFailed(list.error());
  auto token = std::ranges::find_if(*list, [&](const SessionRecord& t) {
    return id.size() == kTokenIDLength && t.TokenHash.starts_with(id);
  });
  if (token == list->end()) co_return Reply::error(404, "no such token");
  const std::string hash = token->TokenHash;
  auto removeJob = [s = store_, hash] { return s->removeSession(hash); };
  auto removed = co_await runBlocking(std::move(removeJob));
  if (!removed) co_return storeFailed(removed.error());
  closeClients([&](const RelayedClient& c) { return c.TokenHash == hash; }, "token revoked");
  logger::print("[hub] controller token of machine " + token->MachineID + " revoked");
  co_return Reply::json(200, "{}");
}

}  // namespace tarnwick::hub
