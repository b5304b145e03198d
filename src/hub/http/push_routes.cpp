// Where an account's bells go: its webhook and its browsers' push
// subscriptions.
#include "hub/http/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "hub/http/route_support.hpp"
#include "hub/push/destination.hpp"
#include "hub/secrets.hpp"
#include "hub/store/timestamps.hpp"
#include "net/http_url.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

asio::awaitable<Reply> Hub::setWebhook(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  std::string url = textField(*body, "url");
  if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://")) {
    co_return Reply::error(400, "url must be http:// or https://");
  }
  if (!url.empty()) {
    if (url.size() > kEndpointLimit) co_return Reply::error(400, "url too long");
    auto reachable = co_await deliveryAddress(url, settings_.DeliverToLoopback);
    if (!reachable) co_return Reply::error(400, "url refused: " + reachable.error().message());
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
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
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

  // The hub will POST to the endpoint: a push service over TLS (or plain
  // HTTP on this machine's loopback, where the hub allows loopback at all),
  // at an address outside the hub's network.
  auto url = net::parseEndpointURL(endpoint, false);
  if (endpoint.size() > kEndpointLimit || !url || (!url->Secure && !settings_.DeliverToLoopback)) {
    co_return Reply::error(400, "endpoint must be an https:// URL");
  }
  auto reachable = co_await deliveryAddress(endpoint, settings_.DeliverToLoopback);
  if (!reachable) co_return Reply::error(400, "endpoint refused: " + reachable.error().message());
  if (!url->Secure && !asio::ip::make_address(*reachable).is_loopback()) {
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
  // Another account's: it stays where it is.
  if (!*added) co_return Reply::error(409, "the endpoint belongs to another account");
  co_return Reply::json(201, "{}");
}

}  // namespace tarnwick::hub
