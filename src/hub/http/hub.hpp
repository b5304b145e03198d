// The hub's routes: device-code login, accounts, machines, heartbeats, bell
// pushes, and the two relay routes, on one store. Runs on the io thread;
// store calls go to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/relay/cluster.hpp"
#include "hub/http/health_routes.hpp"
#include "hub/http/request.hpp"
#include "hub/limits.hpp"
#include "hub/password_checks.hpp"
#include "hub/push/bell_delivery.hpp"
#include "hub/relay/links.hpp"
#include "hub/store/store.hpp"
#include "net/websocket.hpp"

namespace tarnwick::hub {

// The session cookie's name: over TLS with the __Host- prefix (the browser
// then takes it only from this origin over TLS, for Path=/, with no
// Domain: no neighbour on plain HTTP or a sibling domain can plant one).
inline constexpr const char* kSessionCookie = "tarnwick_session";
inline constexpr const char* kSecureSessionCookie = "__Host-tarnwick_session";
inline constexpr std::chrono::seconds kDefaultControllerLifetime = std::chrono::days(30);

struct HubSettings {
  // The origin pages are served from (scheme://host[:port]); empty: the
  // request's own Host with the scheme it came by.
  std::string PublicOrigin;
  // Reached over TLS however a request came (--public-url https://...):
  // cookies are marked Secure. A request that came over TLS (directly, or
  // from a trusted proxy that says so) gets Secure cookies either way.
  bool Secure = false;
  // The key bell pushes are signed with (loadVapidKeys), and the contact
  // they name.
  VapidKeys Vapid;
  std::string PushContact = std::string(kDefaultPushContact);
  // Set for a node of a cluster (the store must have a directory).
  std::optional<ClusterSettings> Cluster;
  // How long a machine's controller token lives after its last use.
  std::chrono::seconds ControllerLifetime = kDefaultControllerLifetime;
  // Bells may be delivered to loopback addresses (for trials and tests on
  // one machine; never on a hub others can reach).
  bool DeliverToLoopback = false;
};

class Hub {
 public:
  Hub(std::shared_ptr<Store> store, HubSettings settings);

  // Joins the cluster (for a node of one) and listens for revocations that
  // other processes make in a shared store. Fails when the cluster cannot
  // be joined.
  boost::asio::awaitable<Result<>> start();
  // Leaves the cluster (listening ends with the hub).
  boost::asio::awaitable<void> stop();

  // A plain request's answer.
  boost::asio::awaitable<Reply> handle(const Request& request);

  // An upgrade request: either refused with an answer, or accepted, and
  // then Serve runs the connection until it ends.
  struct Upgrade {
    std::optional<Reply> Refusal;
    // Answer headers of the handshake (the relay extension's offer).
    std::vector<std::pair<std::string, std::string>> Headers;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConnection>)> Serve;
  };
  boost::asio::awaitable<Upgrade> upgrade(const Request& request);

  Relay& relay() { return relay_; }
  Store& store() { return *store_; }

 private:
  // Who sent a request, or the answer refusing it: 401 for a missing or
  // unknown credential, 500 when the store could not be asked (a database
  // that is down must not tell agents their token was revoked).
  template <class Who>
  struct Authorized {
    std::optional<Who> Found;
    Reply Refusal;
    explicit operator bool() const { return Found.has_value(); }
    Who* operator->() { return &*Found; }
    Who& operator*() { return *Found; }
  };
  struct Caller {  // an authenticated account
    std::int64_t UserID = 0;
    std::string TokenHash;
    bool ByCookie = false;
    // Set for a machine's controller token: the machine that logged in.
    std::string MachineID;
  };
  boost::asio::awaitable<Authorized<Caller>> account(const Request& request, bool stateChanging);
  // The answer for a machine's controller token at a route that changes the
  // account (approving machines, webhooks, ...): those are for people.
  static std::optional<Reply> forPeopleOnly(const Caller& caller);
  // The answer refusing a request from another site's page, or a body that
  // is not JSON; nothing for a request that may go on.
  std::optional<Reply> foreign(const Request& request) const;
  boost::asio::awaitable<Authorized<MachineRecord>> agent(const Request& request, const std::string& machineID);
  bool sameOrigin(const Request& request) const;
  // Whether the request's cookies are TLS-only ones (Secure, __Host-).
  bool secureCookies(const Request& request) const { return request.Secure || settings_.Secure; }
  // The Set-Cookie value for the session token (empty with maxAge 0: the
  // cookie removed).
  std::string sessionCookie(const Request& request, const std::string& token, std::int64_t maxAge) const;
  // Removes expired device codes with the machines approved for them and
  // never collected, and expired sessions, once a minute.
  boost::asio::awaitable<void> purgeExpired();

  boost::asio::awaitable<Reply> deviceInit(const Request& request);
  boost::asio::awaitable<Reply> devicePoll(const Request& request);
  boost::asio::awaitable<Reply> login(const Request& request);
  boost::asio::awaitable<Reply> logout(const Request& request);
  boost::asio::awaitable<Reply> whoAmI(const Request& request);
  // The pending device a typed user code names, looked up under the limit
  // on code entry (per account and per address): the device, or the answer
  // to give instead (429 while either must wait; 404, counted against both,
  // for a code that names no pending device).
  struct CodeLookup {
    std::string Code;  // normalized
    DeviceCodeRecord Device;
    std::optional<Reply> Refusal;
  };
  boost::asio::awaitable<CodeLookup> pendingCode(const Request& request, std::int64_t userID, std::string_view typed);
  static std::array<std::string, 2> codeEntryKeys(const Request& request, std::int64_t userID);
  Reply codeMissed(const Request& request, std::int64_t userID);
  boost::asio::awaitable<Reply> pendingDevice(const Request& request);
  // An invitation's token checked: its hash, or the answer refusing it.
  struct InvitationCheck {
    std::string Hash;
    std::optional<Reply> Refusal;
  };
  boost::asio::awaitable<InvitationCheck> openInvitation(const std::string& token);
  boost::asio::awaitable<Reply> checkInvitation(const Request& request);
  boost::asio::awaitable<Reply> acceptInvitation(const Request& request);
  boost::asio::awaitable<Reply> approve(const Request& request);
  boost::asio::awaitable<Reply> machines(const Request& request);
  boost::asio::awaitable<Reply> changeMachine(const Request& request, const std::string& id);
  boost::asio::awaitable<Reply> controllers(const Request& request);
  boost::asio::awaitable<Reply> revokeController(const Request& request, const std::string& id);
  boost::asio::awaitable<Reply> heartbeat(const Request& request, const std::string& id);
  boost::asio::awaitable<Reply> push(const Request& request);
  boost::asio::awaitable<Reply> setWebhook(const Request& request);
  Reply pushKey() const;
  boost::asio::awaitable<Reply> changeSubscription(const Request& request);
  boost::asio::awaitable<Upgrade> clientUpgrade(const Request& request, const std::string& machineID);
  boost::asio::awaitable<Upgrade> nodeUpgrade(const Request& request, const std::string& machineID);

  // Closes what a revocation took the right from.
  void revoked(const Revocation& revocation);
  boost::asio::awaitable<void> recheck();
  // Ends the clients carried here whose credential matches.
  struct RelayedClient;
  void closeClients(const std::function<bool(const RelayedClient&)>& match, const std::string& reason);

  std::shared_ptr<Store> store_;
  HubSettings settings_;
  Relay relay_;
  BellDelivery bells_;
  Health health_;
  Throttle loginThrottle_;
  Throttle codeThrottle_;
  Throttle initThrottle_;
  Throttle bellThrottle_;
  // Polls of device codes that do not exist, per address.
  Throttle pollMissThrottle_;
  PollPacer pollPacer_;
  PendingCodes pendingCodes_;
  PasswordChecks passwordChecks_;
  bool stopped_ = false;
  // Every client carried from here, with the credential that opened it (a
  // browser session or a machine's controller token, by its hash): taking
  // the credential away ends them.
  struct RelayedClient {
    std::string TokenHash;
    std::int64_t UserID = 0;
    std::string ControllerMachine;  // the controller token's machine; empty for a browser session
    std::weak_ptr<WebSocketConnection> Connection;
  };
  std::map<std::uint64_t, RelayedClient> clients_;
  std::uint64_t nextClient_ = 0;
  std::unique_ptr<Cluster> cluster_;
  // (Last: it calls into the hub until it goes.)
  std::unique_ptr<Listening> listening_;
};

}  // namespace tarnwick::hub
