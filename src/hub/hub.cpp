#include "hub/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <set>

#include "hub/clock.hpp"
#include "hub/pages.hpp"
#include "hub/secrets.hpp"
#include "net/http_url.hpp"
#include "platform/crypto.hpp"
#include "server/web.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kCodeLifetime = 600;         // seconds a user code stays valid
constexpr std::int64_t kPollInterval = 5;           // seconds between an agent's polls
constexpr std::int64_t kBrowserSessionLifetime = 30 * 24 * 3600;
constexpr std::int64_t kControllerLifetime = 5 * 365 * 24 * 3600;  // lives as long as its machine
constexpr std::size_t kNameLimit = 128;             // machine names and host hints, in bytes
constexpr std::size_t kEndpointLimit = 2048;       // push endpoint URLs, in bytes
constexpr std::size_t kSubscriptionsPerAccount = 32;
// How often a node asks the others again for an idle link of a machine.
constexpr auto kNodeRetry = 200ms;

// A JSON object body, or nothing when the body is not one.
std::optional<json::object> objectBody(const Request& request) {
  boost::system::error_code ec;
  json::value v = json::parse(request.Message.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A text field of a body, or empty when absent or not text.
std::string textField(const json::object& body, std::string_view key) {
  auto found = body.find(key);
  if (found == body.end() || !found->value().is_string()) return {};
  const json::string& s = found->value().as_string();
  return std::string(s.data(), s.size());
}

// Cut to at most limit bytes, never inside a UTF-8 sequence.
std::string clip(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

void appendField(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

std::string pairingSecret() {
  auto bytes = platform::secureRandom(32);
  if (!bytes) logger::fatal("random: " + bytes.error().message());
  return base64Encode(*bytes);
}

Reply tooMany(std::chrono::seconds wait) {
  Reply reply = Reply::error(429, "too many attempts; try again later");
  reply.Headers.emplace_back("Retry-After", std::to_string(wait.count()));
  return reply;
}

Reply storeFailed(const Error& error) {
  logger::print("[hub] store: " + error.message());
  return Reply::error(500, "internal error");
}

}  // namespace

Hub::Hub(std::shared_ptr<Store> store, HubSettings settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      relay_([this](const Relay::LinkChange& change) {
        if (cluster_) {
          if (change.Up) cluster_->linkUp(change.Link, change.MachineID);
          else cluster_->linkDown(change.Link);
        }
        if (!change.Presence) return;
        // Going on- or offline counts as being seen.
        auto s = store_;
        auto id = change.MachineID;
        auto note = [s, id] { return s->noteSeen(id, unixNow(), std::nullopt); };
        asio::co_spawn(
            ioContext(), [note]() mutable -> asio::awaitable<void> { co_await runBlocking(std::move(note)); },
            asio::detached);
      }),
      bells_(store_, settings_.Vapid, settings_.PushContact),
      // Passwords: five free tries, then 1 s doubling up to 15 min.
      loginThrottle_(5, 1s, 15min, 24h),
      // User codes carry about 34 bits: with five free tries and waits
      // doubling from 1 s up to an hour, one account or address gets well
      // under a hundred guesses a day at a space of 2.6e10 codes.
      codeThrottle_(5, 1s, 1h, 24h),
      // Device codes: twenty an address, then 1 s doubling up to 10 min.
      initThrottle_(20, 1s, 10min, 1h),
      // Bells: ten a machine, then 10 s doubling up to 10 min.
      bellThrottle_(10, 10s, 10min, 10min) {
  if (settings_.Cluster && store_->directory()) cluster_ = std::make_unique<Cluster>(*store_->directory(), *settings_.Cluster);
}

asio::awaitable<Result<>> Hub::start() {
  if (cluster_) {
    auto joined = co_await cluster_->join();
    if (!joined) co_return joined;
    asio::co_spawn(ioContext(), cluster_->run(), LogFailure("[hub] cluster"));
    logger::print("[hub] cluster: node " + cluster_->nodeID() + " at " + settings_.Cluster->Address);
  }
  // The store may be changed by other nodes and by the hub's own commands:
  // their revocations reach this hub as they commit.
  listening_ = store_->listen([this](const Revocation& revocation) {
    asio::post(ioContext(), [this, revocation] { revoked(revocation); });
  });
  co_return Result<>();
}

asio::awaitable<void> Hub::stop() {
  if (cluster_) co_await cluster_->leave();
}

template <class Match>
void Hub::closeBrowserClients(Match match, const std::string& reason) {
  std::erase_if(browserClients_, [&](const auto& entry) {
    if (!match(entry.second)) return false;
    if (auto client = entry.second.Connection.lock()) {
      asio::co_spawn(
          ioContext(),
          [client, reason]() -> asio::awaitable<void> { co_await client->close(kClosePolicyViolation, reason, 5s); },
          asio::detached);
    }
    return true;
  });
}

void Hub::revoked(const Revocation& revocation) {
  using Kind = Revocation::Kind;
  const std::string& subject = revocation.Subject;
  switch (revocation.What) {
    case Kind::Machine:
      relay_.closeMachine(subject, kClosePolicyViolation, "machine removed");
      break;
    case Kind::User: {
      std::int64_t userID = 0;
      std::from_chars(subject.data(), subject.data() + subject.size(), userID);
      relay_.closeUser(userID, kClosePolicyViolation, "account removed");
      closeBrowserClients([&](const BrowserClient& c) { return c.UserID == userID; }, "account removed");
      break;
    }
    case Kind::Password: {
      std::int64_t userID = 0;
      std::from_chars(subject.data(), subject.data() + subject.size(), userID);
      closeBrowserClients([&](const BrowserClient& c) { return c.UserID == userID; }, "signed out");
      break;
    }
    case Kind::Session:
      closeBrowserClients([&](const BrowserClient& c) { return c.TokenHash == subject; }, "signed out");
      break;
    case Kind::Recheck:
      asio::co_spawn(ioContext(), recheck(), LogFailure("[hub] recheck"));
      break;
  }
}

// Revocations may have been missed: what this node carries is checked
// against the store.
asio::awaitable<void> Hub::recheck() {
  for (const std::string& id : relay_.linkedMachines()) {
    auto findJob = [s = store_, id] { return s->machineByID(id); };
    auto found = co_await runBlocking(std::move(findJob));
    if (found && !*found) relay_.closeMachine(id, kClosePolicyViolation, "machine removed");
  }
  std::set<std::string> sessions;
  for (const auto& [key, client] : browserClients_) sessions.insert(client.TokenHash);
  for (const std::string& hash : sessions) {
    auto findJob = [s = store_, hash] { return s->findSession(hash, unixNow()); };
    auto found = co_await runBlocking(std::move(findJob));
    if (found && !*found) closeBrowserClients([&](const BrowserClient& c) { return c.TokenHash == hash; }, "signed out");
  }
}

bool Hub::sameOrigin(const Request& request) const {
  std::string_view origin = request.header("Origin");
  if (origin.empty()) return false;
  if (!settings_.PublicOrigin.empty()) return origin == settings_.PublicOrigin;
  std::string own = std::string(request.Secure ? "https://" : "http://") + std::string(request.header("Host"));
  return origin == own;
}

asio::awaitable<Hub::Authorized<Hub::Caller>> Hub::account(const Request& request, bool stateChanging) {
  Authorized<Caller> result{std::nullopt, Reply::error(401, "not signed in")};
  Caller caller;
  std::string token(request.bearer());
  if (token.empty()) {
    token = std::string(request.cookie(kSessionCookie));
    caller.ByCookie = true;
    // A browser sends the cookie with any site's request: a change made
    // with it must come from the hub's own pages.
    if (!token.empty() && stateChanging && !sameOrigin(request)) co_return result;
  }
  if (token.empty()) co_return result;
  caller.TokenHash = tokenHash(token);
  auto findSessionJob = [s = store_, h = caller.TokenHash] { return s->findSession(h, unixNow()); };
  auto found = co_await runBlocking(std::move(findSessionJob));
  if (!found) {
    result.Refusal = storeFailed(found.error());
    co_return result;
  }
  if (!*found) co_return result;
  caller.UserID = (*found)->UserID;
  result.Found = std::move(caller);
  co_return result;
}

asio::awaitable<Hub::Authorized<MachineRecord>> Hub::agent(const Request& request, const std::string& machineID) {
  Authorized<MachineRecord> result{std::nullopt, Reply::error(401, "agent token rejected")};
  std::string token(request.bearer());
  if (token.empty() || machineID.empty()) co_return result;
  auto machineByIDJob = [s = store_, machineID] { return s->machineByID(machineID); };
  auto found = co_await runBlocking(std::move(machineByIDJob));
  if (!found) {
    result.Refusal = storeFailed(found.error());
    co_return result;
  }
  if (!*found || (*found)->AgentTokenHash.empty()) co_return result;
  if (!sameHash(tokenHash(token), (*found)->AgentTokenHash)) co_return result;
  result.Found = std::move(**found);
  co_return result;
}

asio::awaitable<Reply> Hub::handle(const Request& request) {
  const std::string_view method = request.method();
  const std::string path(request.path());
  auto segment = [&](std::string_view prefix, std::string_view suffix = {}) -> std::optional<std::string> {
    if (!path.starts_with(prefix) || !std::string_view(path).ends_with(suffix)) return std::nullopt;
    if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
    std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    return id;
  };

  if (method == "GET" || method == "HEAD") {
    for (const Page& page : pages()) {
      if (page.Path != path) continue;
      Reply reply;
      reply.ContentType = std::string(page.ContentType);
      reply.Body = std::string(page.Body);
      reply.Headers.emplace_back("Content-Security-Policy", std::string(kPageContentSecurityPolicy));
      reply.Headers.emplace_back("X-Frame-Options", "DENY");
      co_return reply;
    }
    // The terminal page, the agent's own page under another path (it
    // learns from the path that it runs under the hub), with its app files.
    for (const WebAsset& asset : webAssets()) {
      if ((asset.Path == "/" ? std::string_view(kTerminalPagePath) : asset.Path) != path) continue;
      Reply reply;
      reply.ContentType = std::string(asset.ContentType);
      reply.Body = std::string(asset.Body);
      reply.Headers.emplace_back("Content-Security-Policy", std::string(kTerminalContentSecurityPolicy));
      reply.Headers.emplace_back("X-Frame-Options", "DENY");
      reply.Headers.emplace_back("X-Content-Type-Options", "nosniff");
      reply.Headers.emplace_back("Referrer-Policy", "no-referrer");
      // Always asked again, so that a new hub's page (and service worker)
      // replaces the old one.
      reply.Headers.emplace_back("Cache-Control", "no-cache");
      co_return reply;
    }
  }
  if (method == "GET" && path == "/api/account") co_return co_await whoAmI(request);
  if (method == "POST" && path == "/devices/init") co_return co_await deviceInit(request);
  if (method == "POST" && path == "/devices/poll") co_return co_await devicePoll(request);
  if (method == "GET" && path == "/machines") co_return co_await machines(request);
  if (method == "POST" && path == "/notifications/push") co_return co_await push(request);
  if (auto id = segment("/machines/", "/heartbeat"); id && method == "POST") co_return co_await heartbeat(request, *id);
  if (method == "POST" && path == "/api/login") co_return co_await login(request);
  if (method == "POST" && path == "/api/logout") co_return co_await logout(request);
  if (method == "GET" && path == "/api/devices/pending") co_return co_await pendingDevice(request);
  if (method == "POST" && path == "/api/devices/approve") co_return co_await approve(request);
  if (method == "PUT" && path == "/api/account/webhook") co_return co_await setWebhook(request);
  if (method == "GET" && path == "/api/push/key") co_return pushKey();
  if ((method == "POST" || method == "DELETE") && path == "/api/push/subscriptions") {
    co_return co_await changeSubscription(request);
  }
  if (auto id = segment("/api/machines/"); id && (method == "PATCH" || method == "DELETE")) {
    co_return co_await changeMachine(request, *id);
  }
  co_return Reply::error(404, "not found");
}

asio::awaitable<Reply> Hub::deviceInit(const Request& request) {
  const auto now = Clock::now();
  if (auto wait = initThrottle_.wait(request.Address, now)) co_return tooMany(*wait);
  initThrottle_.count(request.Address, now);
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  DeviceCodeRecord code;
  code.MachineName = clip(textField(*body, "machineName"), kNameLimit);
  code.OS = clip(textField(*body, "os"), kNameLimit);
  code.HostHint = clip(textField(*body, "hostHint"), kNameLimit);
  code.Address = request.Address;
  code.ExpiresAt = unixNow() + kCodeLifetime;
  const std::string deviceCode = newToken();
  code.DeviceCodeHash = tokenHash(deviceCode);
  // A clash with a live user code is rare (2.6e10 codes): draw again.
  for (int attempt = 0;; ++attempt) {
    code.UserCode = newUserCode();
    auto addDeviceCodeJob = [s = store_, code] { return s->addDeviceCode(code); };
    auto added = co_await runBlocking(std::move(addDeviceCodeJob));
    if (added) break;
    if (attempt == 4) co_return storeFailed(added.error());
  }
  std::string out = "{";
  appendField(out, "userCode", formatUserCode(code.UserCode), true);
  appendField(out, "deviceCode", deviceCode);
  out += ",\"expiresIn\":" + std::to_string(kCodeLifetime) + ",\"pollInterval\":" + std::to_string(kPollInterval) + "}";
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::devicePoll(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string deviceCode = textField(*body, "deviceCode");
  if (deviceCode.empty()) co_return Reply::error(400, "deviceCode missing");
  const std::string hash = tokenHash(deviceCode);
  if (pollPacer_.tooSoon(hash, Clock::now(), std::chrono::seconds(kPollInterval))) {
    co_return Reply::json(200, "{\"status\":\"pending\"}");
  }
  auto deviceCodeByHashJob = [s = store_, hash] { return s->deviceCodeByHash(hash); };
  auto found = co_await runBlocking(std::move(deviceCodeByHashJob));
  if (!found) co_return storeFailed(found.error());
  if (!*found || (*found)->ExpiresAt <= unixNow()) co_return Reply::json(200, "{\"status\":\"expired\"}");
  const DeviceCodeRecord& code = **found;
  if (code.MachineID.empty()) co_return Reply::json(200, "{\"status\":\"pending\"}");

  // Approved: the machine's secrets are made now and exist outside the
  // store only in this answer.
  const std::string agentToken = newToken();
  const std::string controllerToken = newToken();
  SessionRecord controller{tokenHash(controllerToken), code.UserID, code.MachineID, unixNow() + kControllerLifetime};
  auto collectDeviceCodeJob = [s = store_, hash, a = tokenHash(agentToken), controller] {
    return s->collectDeviceCode(hash, a, controller);
  };
  auto collected = co_await runBlocking(std::move(collectDeviceCodeJob));
  if (!collected) co_return storeFailed(collected.error());
  if (!*collected) co_return Reply::json(200, "{\"status\":\"expired\"}");
  auto machineByIDJob = [s = store_, id = code.MachineID] { return s->machineByID(id); };
  auto machine = co_await runBlocking(std::move(machineByIDJob));
  if (!machine || !*machine) co_return storeFailed(machine ? Error("machine vanished") : machine.error());
  std::string out = "{";
  appendField(out, "status", "ok", true);
  appendField(out, "agentToken", agentToken);
  appendField(out, "machineId", code.MachineID);
  appendField(out, "machineName", (*machine)->Name);
  appendField(out, "pairingSecret", (*machine)->PairingSecret);
  appendField(out, "sessionToken", controllerToken);
  out += "}";
  logger::print("[hub] machine " + code.MachineID + " paired");
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::login(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string name = textField(*body, "username");
  const std::string password = textField(*body, "password");
  const auto now = Clock::now();
  const std::string accountKey = "user:" + name;
  const std::string addressKey = "addr:" + request.Address;
  for (const auto& key : {accountKey, addressKey}) {
    if (auto wait = loginThrottle_.wait(key, now)) co_return tooMany(*wait);
  }
  auto findUserJob = [s = store_, name] { return s->findUser(name); };
  auto user = co_await runBlocking(std::move(findUserJob));
  if (!user) co_return storeFailed(user.error());
  // The hash runs whether or not the name exists, so timing does not tell.
  static const std::string kNoSuchUser = hashPassword("no such user").value_or("");
  const std::string storedHash = *user ? (*user)->PasswordHash : kNoSuchUser;
  auto check = [storedHash, password] { return verifyPassword(storedHash, password); };
  // Awaited on its own: GCC 12 miscompiles a co_await inside a larger
  // expression.
  const bool matches = co_await runBlocking(std::move(check));
  const bool ok = matches && user->has_value();
  if (!ok) {
    loginThrottle_.count(accountKey, Clock::now());
    loginThrottle_.count(addressKey, Clock::now());
    co_return Reply::error(401, "wrong user name or password");
  }
  loginThrottle_.clear(accountKey);
  const std::string token = newToken();
  SessionRecord session{tokenHash(token), (*user)->ID, "", unixNow() + kBrowserSessionLifetime};
  auto addSessionJob = [s = store_, session] { return s->addSession(session); };
  auto added = co_await runBlocking(std::move(addSessionJob));
  if (!added) co_return storeFailed(added.error());
  std::string out = "{";
  appendField(out, "sessionToken", token, true);
  out += "}";
  Reply reply = Reply::json(200, std::move(out));
  reply.Headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                               std::to_string(kBrowserSessionLifetime) + (settings_.Secure ? "; Secure" : ""));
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
  // The terminals this browser session has open end with it (on other
  // nodes, when the store tells them).
  closeBrowserClients([&](const BrowserClient& c) { return c.TokenHash == caller->TokenHash; }, "signed out");
  Reply reply = Reply::json(200, "{}");
  reply.Headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                               (settings_.Secure ? "; Secure" : ""));
  co_return reply;
}

// Looks up a typed user code for an account, within the code-entry limit:
// the device it belongs to, or the answer to give instead.
std::array<std::string, 2> Hub::codeEntryKeys(const Request& request, std::int64_t userID) {
  return {"user:" + std::to_string(userID), "addr:" + request.Address};
}

Reply Hub::codeMissed(const Request& request, std::int64_t userID) {
  const auto now = Clock::now();
  for (const auto& key : codeEntryKeys(request, userID)) codeThrottle_.count(key, now);
  return Reply::error(404, "unknown or expired code");
}

asio::awaitable<Hub::CodeLookup> Hub::pendingCode(const Request& request, std::int64_t userID, std::string_view typed) {
  CodeLookup lookup;
  const auto now = Clock::now();
  for (const auto& key : codeEntryKeys(request, userID)) {
    if (auto wait = codeThrottle_.wait(key, now)) {
      lookup.Refusal = tooMany(*wait);
      co_return lookup;
    }
  }
  auto code = normalizeUserCode(typed);
  if (code) {
    auto deviceCodeByUserCodeJob = [s = store_, c = *code] { return s->deviceCodeByUserCode(c, unixNow()); };
    auto found = co_await runBlocking(std::move(deviceCodeByUserCodeJob));
    if (!found) {
      lookup.Refusal = storeFailed(found.error());
      co_return lookup;
    }
    if (*found && (*found)->MachineID.empty()) {
      lookup.Code = *code;
      lookup.Device = std::move(**found);
      co_return lookup;
    }
  }
  lookup.Refusal = codeMissed(request, userID);
  co_return lookup;
}

asio::awaitable<Reply> Hub::pendingDevice(const Request& request) {
  auto caller = co_await account(request, false);
  if (!caller) co_return caller.Refusal;
  std::string_view target(request.Message.target().data(), request.Message.target().size());
  auto query = target.find("?code=");
  const std::string_view typed = query == std::string_view::npos ? std::string_view() : target.substr(query + 6);
  CodeLookup lookup = co_await pendingCode(request, caller->UserID, typed);
  if (lookup.Refusal) co_return std::move(*lookup.Refusal);
  const DeviceCodeRecord& device = lookup.Device;
  std::string out = "{";
  appendField(out, "machineName", device.MachineName, true);
  appendField(out, "os", device.OS);
  appendField(out, "hostHint", device.HostHint);
  appendField(out, "address", device.Address);
  out += ",\"expiresIn\":" + std::to_string(std::max<std::int64_t>(0, device.ExpiresAt - unixNow())) + "}";
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::approve(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string typed = textField(*body, "userCode");
  CodeLookup lookup = co_await pendingCode(request, caller->UserID, typed);
  if (lookup.Refusal) co_return std::move(*lookup.Refusal);
  MachineRecord machine;
  machine.ID = newMachineID();
  machine.UserID = caller->UserID;
  std::string name = clip(textField(*body, "name"), kNameLimit);
  machine.Name = name.empty() ? lookup.Device.MachineName : name;
  machine.OS = lookup.Device.OS;
  machine.HostHint = lookup.Device.HostHint;
  machine.PairingSecret = pairingSecret();
  auto approveDeviceCodeJob = [s = store_, c = lookup.Code, machine] { return s->approveDeviceCode(c, unixNow(), machine); };
  auto approved = co_await runBlocking(std::move(approveDeviceCodeJob));
  if (!approved) co_return storeFailed(approved.error());
  // Taken or expired since it was looked up.
  if (!*approved) co_return codeMissed(request, caller->UserID);
  std::string out = "{";
  appendField(out, "machineId", machine.ID, true);
  out += "}";
  co_return Reply::json(200, std::move(out));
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
  if (request.method() == "DELETE") {
    auto removeMachineJob = [s = store_, id, u = caller->UserID] { return s->removeMachine(id, u); };
    auto removed = co_await runBlocking(std::move(removeMachineJob));
    if (!removed) co_return storeFailed(removed.error());
    if (!*removed) co_return Reply::error(404, "no such machine");
    // The agent token is gone with the record: its links end now, and its
    // next dial or beat is refused.
    relay_.closeMachine(id, kClosePolicyViolation, "machine removed");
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

asio::awaitable<Reply> Hub::heartbeat(const Request& request, const std::string& id) {
  auto machine = co_await agent(request, id);
  if (!machine) co_return machine.Refusal;
  auto body = objectBody(request);
  std::optional<std::string> hint;
  if (body) {
    std::string text = clip(textField(*body, "hostHint"), kNameLimit);
    if (!text.empty()) hint = std::move(text);
  }
  auto noteSeenJob = [s = store_, id, hint] { return s->noteSeen(id, unixNow(), hint); };
  auto noted = co_await runBlocking(std::move(noteSeenJob));
  if (!noted) co_return storeFailed(noted.error());
  co_return Reply::json(200, "{}");
}

asio::awaitable<Reply> Hub::push(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  auto machine = co_await agent(request, textField(*body, "machineId"));
  if (!machine) co_return machine.Refusal;
  const auto now = Clock::now();
  if (auto wait = bellThrottle_.wait(machine->ID, now)) co_return tooMany(*wait);
  bellThrottle_.count(machine->ID, now);
  std::string sessionName = clip(textField(*body, "sessionName"), kNameLimit);
  asio::co_spawn(ioContext(), bells_.deliver({machine->UserID, machine->ID, machine->Name, std::move(sessionName)}),
                 LogFailure("[push]"));
  co_return Reply::json(202, "{}");
}

asio::awaitable<Reply> Hub::setWebhook(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  std::string url = textField(*body, "url");
  if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://")) {
    co_return Reply::error(400, "url must be http:// or https://");
  }
  auto setWebhookJob = [s = store_, u = caller->UserID, url] { return s->setWebhook(u, url); };
  auto set = co_await runBlocking(std::move(setWebhookJob));
  if (!set) co_return storeFailed(set.error());
  co_return Reply::json(200, "{}");
}

Reply Hub::pushKey() const {
  std::string out = "{";
  appendField(out, "publicKey", base64Encode(bells_.keys().PublicKey, Base64Alphabet::URLSafe, Base64Padding::Unpadded),
              true);
  out += "}";
  return Reply::json(200, std::move(out));
}

// Adds (POST, the browser's PushSubscription) or removes (DELETE,
// {"endpoint"}) a push subscription of the signed-in account.
asio::awaitable<Reply> Hub::changeSubscription(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string endpoint = textField(*body, "endpoint");
  auto ownJob = [s = store_, u = caller->UserID] { return s->pushSubscriptionsOf(u); };
  auto own = co_await runBlocking(std::move(ownJob));
  if (!own) co_return storeFailed(own.error());
  const bool known = std::ranges::any_of(*own, [&](const auto& sub) { return sub.Endpoint == endpoint; });

  if (request.method() == "DELETE") {
    if (!known) co_return Reply::error(404, "no such subscription");
    auto removeJob = [s = store_, endpoint] { return s->removePushSubscription(endpoint); };
    auto removed = co_await runBlocking(std::move(removeJob));
    if (!removed) co_return storeFailed(removed.error());
    co_return Reply::json(200, "{}");
  }

  // The hub will POST to the endpoint: a push service over TLS, or one on
  // this machine's loopback for trials.
  auto url = net::parseEndpointURL(endpoint, false);
  boost::system::error_code ec;
  const auto address = url ? asio::ip::make_address(url->Host, ec) : asio::ip::address();
  const bool loopback = url && (url->Host == "localhost" || (!ec && address.is_loopback()));
  if (endpoint.size() > kEndpointLimit || !url || (!url->Secure && !loopback)) {
    co_return Reply::error(400, "endpoint must be an https:// URL");
  }
  const json::object* keys = body->contains("keys") ? body->at("keys").if_object() : nullptr;
  PushSubscriptionRecord subscription{0, caller->UserID, endpoint, keys ? textField(*keys, "p256dh") : "",
                                      keys ? textField(*keys, "auth") : ""};
  auto p256dh = decodeSubscriptionKey(subscription.P256dh);
  auto secret = decodeSubscriptionKey(subscription.Auth);
  if (!p256dh || p256dh->size() != 65 || !secret || secret->size() != 16) {
    co_return Reply::error(400, "keys.p256dh and keys.auth must be 65 and 16 bytes in base64url");
  }
  if (!known && own->size() >= kSubscriptionsPerAccount) co_return Reply::error(409, "too many subscriptions");
  auto addJob = [s = store_, subscription] { return s->addPushSubscription(subscription); };
  auto added = co_await runBlocking(std::move(addJob));
  if (!added) co_return storeFailed(added.error());
  co_return Reply::json(201, "{}");
}

asio::awaitable<Hub::Upgrade> Hub::upgrade(const Request& request) {
  Upgrade result;
  const std::string path(request.path());
  if (path == "/agent/ws") {
    const std::string id(request.header("X-Machine-ID"));
    auto machine = co_await agent(request, id);
    if (!machine) {
      result.Refusal = machine.Refusal;
      co_return result;
    }
    result.Headers.emplace_back("X-Tarnwick-Links", std::to_string(kLinksPerMachine));
    result.Serve = [this, id, user = machine->UserID](std::shared_ptr<WebSocketConnection> link) -> asio::awaitable<void> {
      logger::print("[hub] agent " + id + " linked");
      co_await relay_.serveAgent(id, user, std::move(link));
    };
    co_return result;
  }
  if (path.starts_with("/client/ws/")) {
    const std::string id = path.substr(std::string_view("/client/ws/").size());
    co_return co_await clientUpgrade(request, id);
  }
  if (path.starts_with("/node/ws/") && cluster_) {
    const std::string id = path.substr(std::string_view("/node/ws/").size());
    co_return co_await nodeUpgrade(request, id);
  }
  result.Refusal = Reply::error(404, "not found");
  co_return result;
}

asio::awaitable<Hub::Upgrade> Hub::clientUpgrade(const Request& request, const std::string& id) {
  Upgrade result;
  auto caller = co_await account(request, false);
  // Browsers cannot set headers on a WebSocket handshake and send the
  // cookie with any site's page: with the cookie, only the hub's own pages
  // may connect.
  if (caller && caller->ByCookie && !sameOrigin(request)) {
    result.Refusal = Reply::error(403, "cross-origin request refused");
    co_return result;
  }
  if (!caller) {
    result.Refusal = caller.Refusal;
    co_return result;
  }
  auto machineByIDJob = [s = store_, id] { return s->machineByID(id); };
  auto machine = co_await runBlocking(std::move(machineByIDJob));
  if (!machine) {
    result.Refusal = storeFailed(machine.error());
    co_return result;
  }
  if (!*machine || (*machine)->UserID != caller->UserID) {
    result.Refusal = Reply::error(403, "machine of another account");
    co_return result;
  }
  // On a cluster, a machine without an idle link here may have one on
  // another node: the client is carried there. While the machine's links
  // are all in use (or it lost one here a moment ago), the agent's next
  // link may come up on any node: the nodes are asked again for a while.
  std::shared_ptr<WebSocketConnection> upstream;
  bool ready = relay_.hasIdleLink(id);
  const auto deadline = std::chrono::steady_clock::now() + kIdleLinkWait;
  while (cluster_ && !ready) {
    auto nodes = co_await cluster_->nodesLinking(id);
    if (!nodes) {
      result.Refusal = storeFailed(nodes.error());
      co_return result;
    }
    for (const NodeRecord& node : *nodes) {
      auto dialled = co_await cluster_->dial(node, id);
      if (dialled.Connection) {
        upstream = std::move(*dialled.Connection);
        break;
      }
      if (dialled.HTTPStatus != 502) {
        logger::print("[hub] cluster: node " + node.ID + " did not take the client: " +
                      dialled.Connection.error().message());
      }
    }
    const bool linked = !nodes->empty() || relay_.online(id) || relay_.recentlyLinked(id);
    if (upstream || !linked || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(ioContext(), kNodeRetry);
    co_await pause.async_wait(asio::use_awaitable);
    ready = relay_.hasIdleLink(id);
  }
  // On one node: every link in use while the machine is linked means its
  // agent's next spare is on its way, and the client waits a little for it.
  if (!cluster_) ready = co_await relay_.waitForIdleLink(id, kIdleLinkWait);
  if (!upstream && !ready) {
    result.Refusal = Reply::error(502, "machine offline");
    co_return result;
  }
  const std::string session = caller->ByCookie ? caller->TokenHash : std::string();
  const std::int64_t user = caller->UserID;
  result.Serve = [this, id, session, user,
                  upstream](std::shared_ptr<WebSocketConnection> client) -> asio::awaitable<void> {
    const std::uint64_t key = ++nextBrowserClient_;
    if (!session.empty()) browserClients_.emplace(key, BrowserClient{session, user, client});
    if (upstream) {
      co_await relay_.forward(id, user, client, upstream);
    } else {
      // (The link may have gone, or gone to another client, between the
      // decision and the handshake.)
      const bool carried = co_await relay_.carryClient(id, client);
      if (!carried) co_await client->close(kCloseGoingAway, "machine offline", 5s);
    }
    browserClients_.erase(key);  // (signing out may have done so)
  };
  co_return result;
}

// Another node of the cluster carrying a client to a machine linked here.
asio::awaitable<Hub::Upgrade> Hub::nodeUpgrade(const Request& request, const std::string& id) {
  Upgrade result;
  if (!cluster_->checkProof(request.header(kNodeProofHeader), id)) {
    result.Refusal = Reply::error(401, "node proof rejected");
    co_return result;
  }
  // The node that asks tries the others, and asks again while it waits: no
  // waiting here.
  if (!relay_.hasIdleLink(id)) {
    result.Refusal = Reply::error(502, "machine offline");
    co_return result;
  }
  result.Serve = [this, id](std::shared_ptr<WebSocketConnection> node) -> asio::awaitable<void> {
    const bool carried = co_await relay_.carryClient(id, node);
    if (!carried) co_await node->close(kCloseGoingAway, "machine offline", 5s);
  };
  co_return result;
}

}  // namespace tarnwick::hub
