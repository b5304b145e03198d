#include "hub/http/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <set>

#include "hub/store/timestamps.hpp"
#include "hub/http/pages.hpp"
#include "hub/http/route_support.hpp"
#include "hub/secrets.hpp"
#include "net/http_url.hpp"
#include "platform/crypto.hpp"
#include "server/web.hpp"
#include "support/ascii.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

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
      bells_(store_, settings_.Vapid, settings_.PushContact, settings_.DeliverToLoopback),
      health_(store_, [this] { return !cluster_ || cluster_->holdsLease(); }),
      // Passwords: five free tries, then 1 s doubling up to 15 min.
      loginThrottle_(5, 1s, 15min, 24h),
      // User codes carry about 34 bits: with five free tries and waits
      // doubling from 1 s up to an hour, one account or address gets well
      // under a hundred guesses a day at a space of 2.6e10 codes.
      codeThrottle_(5, 1s, 1h, 24h),
      // Device codes: twenty an address, then 1 s doubling up to 10 min.
      initThrottle_(20, 1s, 10min, 1h),
      // Bells: ten a machine, then 10 s doubling up to 10 min.
      bellThrottle_(10, 10s, 10min, 10min),
      // Made-up device codes: twenty an address, then 1 s doubling up to
      // 10 min.
      pollMissThrottle_(20, 1s, 10min, 1h),
      // Pending device codes: twenty an address, ten thousand in all.
      pendingCodes_(20, 10000),
      // Two Argon2 checks at once (each takes 64 MiB), sixteen waiting.
      passwordChecks_(2, 16) {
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
  asio::co_spawn(ioContext(), purgeExpired(), LogFailure("[hub] purge"));
  co_return Result<>();
}

asio::awaitable<void> Hub::stop() {
  stopped_ = true;
  if (cluster_) co_await cluster_->leave();
}

asio::awaitable<void> Hub::purgeExpired() {
  asio::steady_timer tick(ioContext());
  while (!stopped_) {
    auto purgeJob = [s = store_] { return s->removeExpiredDeviceCodes(unixNow()); };
    auto purged = co_await runBlocking(std::move(purgeJob));
    if (!purged) logger::print("[hub] purge: " + purged.error().message());
    tick.expires_after(kPurgeInterval);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::string Hub::sessionCookie(const Request& request, const std::string& token, std::int64_t maxAge) const {
  const bool secure = secureCookies(request);
  return std::string(secure ? kSecureSessionCookie : kSessionCookie) + "=" + token +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAge) + (secure ? "; Secure" : "");
}

void Hub::closeClients(const std::function<bool(const RelayedClient&)>& match, const std::string& reason) {
  std::erase_if(clients_, [&](const auto& entry) {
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
  auto userOf = [&] {
    std::int64_t userID = 0;
    std::from_chars(subject.data(), subject.data() + subject.size(), userID);
    return userID;
  };
  switch (revocation.What) {
    case Kind::Machine:
      relay_.closeMachine(subject, kClosePolicyViolation, "machine removed");
      // Its controller token went with it.
      closeClients([&](const RelayedClient& c) { return c.ControllerMachine == subject; }, "machine removed");
      break;
    case Kind::User: {
      const std::int64_t userID = userOf();
      relay_.closeUser(userID, kClosePolicyViolation, "account removed");
      closeClients([&](const RelayedClient& c) { return c.UserID == userID; }, "account removed");
      break;
    }
    case Kind::Password: {
      const std::int64_t userID = userOf();
      closeClients([&](const RelayedClient& c) { return c.UserID == userID; }, "password changed");
      break;
    }
    case Kind::Session:
      closeClients([&](const RelayedClient& c) { return c.TokenHash == subject; }, "signed out");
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
  std::set<std::string> credentials;
  for (const auto& [key, client] : clients_) credentials.insert(client.TokenHash);
  for (const std::string& hash : credentials) {
    auto findJob = [s = store_, hash] { return s->findSession(hash, unixNow()); };
    auto found = co_await runBlocking(std::move(findJob));
    if (found && !*found) closeClients([&](const RelayedClient& c) { return c.TokenHash == hash; }, "signed out");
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
    token = std::string(request.cookie(secureCookies(request) ? kSecureSessionCookie : kSessionCookie));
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
  caller.MachineID = (*found)->MachineID;
  // A controller token lives on while it is used: its use is noted (at
  // most once a minute), which moves its end.
  const UnixSeconds now = unixNow();
  if (!caller.MachineID.empty() && (*found)->LastUsedAt < now - 60) {
    const UnixSeconds ends = now + settings_.ControllerLifetime.count();
    auto noteJob = [s = store_, h = caller.TokenHash, now, ends] { return s->noteSessionUsed(h, now, ends); };
    auto noted = co_await runBlocking(std::move(noteJob));
    if (!noted) logger::print("[hub] store: " + noted.error().message());
  }
  result.Found = std::move(caller);
  co_return result;
}

std::optional<Reply> Hub::forPeopleOnly(const Caller& caller) {
  if (caller.MachineID.empty()) return std::nullopt;
  return Reply::error(403, "a machine's token cannot change the account");
}

std::optional<Reply> Hub::foreign(const Request& request) const {
  // Another site's page may send requests here with the visitor's cookie
  // or to sign the visitor in to an account of its choosing; browsers name
  // the page's origin. Agents and command-line clients send none.
  if (!request.header("Origin").empty() && !sameOrigin(request)) {
    return Reply::error(403, "cross-origin request refused");
  }
  // A form of another site can post text/plain without asking first: every
  // body must say it is JSON.
  std::string_view type = request.header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (type.ends_with(' ')) type.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  const bool json = type.size() == kJson.size() && std::ranges::equal(type, kJson, [](char a, char b) {
                      return asciiLower(a) == b;
                    });
  if ((!request.Message.body().empty() || !type.empty()) && !json) {
    return Reply::error(415, "the body must be application/json");
  }
  return std::nullopt;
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
  // A disabled account's machines are shut out, their tokens kept for
  // when it is enabled again.
  auto ownerJob = [s = store_, id = (*found)->UserID] { return s->userByID(id); };
  auto owner = co_await runBlocking(std::move(ownerJob));
  if (!owner) {
    result.Refusal = storeFailed(owner.error());
    co_return result;
  }
  if (!*owner || (*owner)->DisabledAt != 0) {
    result.Refusal = Reply::error(403, "account disabled");
    co_return result;
  }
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
  if (method == "GET" && path == "/healthz") co_return Health::live();
  if (method == "GET" && path == "/readyz") co_return co_await health_.ready();
  if (auto refused = foreign(request)) co_return std::move(*refused);
  if (method == "GET" && path == "/api/account") co_return co_await whoAmI(request);
  if (method == "POST" && path == "/devices/init") co_return co_await deviceInit(request);
  if (method == "POST" && path == "/devices/poll") co_return co_await devicePoll(request);
  if (method == "GET" && path == "/machines") co_return co_await machines(request);
  if (method == "POST" && path == "/notifications/push") co_return co_await push(request);
  if (auto id = segment("/machines/", "/heartbeat"); id && method == "POST") co_return co_await heartbeat(request, *id);
  if (method == "POST" && path == "/api/login") co_return co_await login(request);
  if (method == "POST" && path == "/api/invitations/check") co_return co_await checkInvitation(request);
  if (method == "POST" && path == "/api/invitations/accept") co_return co_await acceptInvitation(request);
  if (method == "POST" && path == "/api/logout") co_return co_await logout(request);
  if (method == "GET" && path == "/api/devices/pending") co_return co_await pendingDevice(request);
  if (method == "POST" && path == "/api/devices/approve") co_return co_await approve(request);
  if (method == "PUT" && path == "/api/account/webhook") co_return co_await setWebhook(request);
  if (method == "GET" && path == "/api/push/key") co_return pushKey();
  if ((method == "POST" || method == "DELETE") && path == "/api/push/subscriptions") {
    co_return co_await changeSubscription(request);
  }
  if (method == "GET" && path == "/api/tokens") co_return co_await controllers(request);
  if (auto id = segment("/api/tokens/"); id && method == "DELETE") co_return co_await revokeController(request, *id);
  if (auto id = segment("/api/machines/"); id && (method == "PATCH" || method == "DELETE")) {
    co_return co_await changeMachine(request, *id);
  }
  co_return Reply::error(404, "not found");
}

}  // namespace tarnwick::hub
