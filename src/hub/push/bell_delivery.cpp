#include "hub/push/bell_delivery.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "hub/push/destination.hpp"
#include "net/checked_http_client.hpp"
#include "hub/store/timestamps.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSendLimit = 5s;
// How long a push service keeps a message for a device that is offline.
constexpr const char* kTimeToLive = "86400";
// The VAPID token's life: push services refuse more than 24 hours.
constexpr std::int64_t kVapidLifetime = 12 * 3600;
// A push service that asks to slow down without saying how long, or with
// more than a day, waits this long or a day.
constexpr auto kDefaultHoldBack = 60s;
constexpr auto kLongestHoldBack = std::chrono::seconds(24h);

std::string base64url(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

// Retry-After in seconds; an HTTP date or anything else gets the default.
std::chrono::seconds holdBack(const net::HttpResponse& reply) {
  auto text = reply.header("Retry-After");
  std::int64_t seconds = 0;
  if (!text || text->empty()) return kDefaultHoldBack;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 0) return kDefaultHoldBack;
  return std::min(std::chrono::seconds(seconds), kLongestHoldBack);
}

// A failure as it may be logged: the URL (whose path or query may be a
// capability, as a push endpoint's is) named by its origin only.
std::string failure(const std::string& url, std::string text) {
  std::string origin = audienceOf(url);
  if (origin.empty()) origin = "(unusable URL)";
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + origin.size())) {
    text.replace(at, url.size(), origin);
  }
  return text.find(origin) != std::string::npos ? text : origin + ": " + text;
}

}  // namespace

bool validPushContact(std::string_view contact) {
  for (std::string_view scheme : {"mailto:", "https://"}) {
    if (contact.starts_with(scheme) && contact.size() > scheme.size()) return true;
  }
  return false;
}

std::optional<Bytes> decodeSubscriptionKey(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return base64Decode(text, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

Result<VapidKeys> loadVapidKeys(Store& store) {
  auto stored = store.setting(kVapidKeySetting);
  if (!stored) return fail(stored.error().wrap("VAPID key"));
  if (*stored) {
    auto key = base64Decode(**stored, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
    if (!key) return fail("VAPID key: the stored key is not base64url");
    return vapidKeysFromPrivate(*key);
  }
  auto keys = generateVapidKeys();
  if (!keys) return keys;
  // Another node may have made one meanwhile: the key stored is the key.
  auto saved = store.addSetting(kVapidKeySetting, base64url(keys->PrivateKey));
  if (!saved) return fail(saved.error().wrap("VAPID key"));
  auto key = base64Decode(*saved, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
  if (!key) return fail("VAPID key: the stored key is not base64url");
  return vapidKeysFromPrivate(*key);
}

BellDelivery::BellDelivery(std::shared_ptr<Store> store, VapidKeys keys, std::string contact, bool loopbackAllowed)
    : store_(std::move(store)),
      keys_(std::move(keys)),
      contact_(std::move(contact)),
      // Every delivery is checked again where it connects: what a name
      // leads to may have changed since it was registered.
      client_(net::newCheckedHttpClient(kSendLimit, [loopbackAllowed](const asio::ip::address& address) {
        return deliverableAddress(address, loopbackAllowed);
      })) {}

asio::awaitable<void> BellDelivery::deliver(Bell bell) {
  std::string payload = "{\"machineId\":";
  appendJsonString(payload, bell.MachineID);
  payload += ",\"machineName\":";
  appendJsonString(payload, bell.MachineName);
  payload += ",\"sessionName\":";
  appendJsonString(payload, bell.SessionName);
  payload += "}";

  std::vector<std::string> failures;
  auto subscriptionsJob = [s = store_, id = bell.UserID] { return s->pushSubscriptionsOf(id); };
  auto subscriptions = co_await runBlocking(std::move(subscriptionsJob));
  if (!subscriptions) failures.push_back("subscriptions: " + subscriptions.error().message());
  for (const auto& subscription : subscriptions.value_or(std::vector<PushSubscriptionRecord>{})) {
    if (auto failed = co_await toSubscription(subscription, payload)) failures.push_back(std::move(*failed));
  }
  auto userJob = [s = store_, id = bell.UserID] { return s->userByID(id); };
  auto user = co_await runBlocking(std::move(userJob));
  if (!user) {
    failures.push_back("webhook: " + user.error().message());
  } else if (*user && !(*user)->WebhookURL.empty()) {
    if (auto failed = co_await toWebhook((*user)->WebhookURL, payload)) failures.push_back(std::move(*failed));
  }
  if (failures.empty()) co_return;
  std::string line = "[push] bell of machine " + bell.MachineID + ":";
  for (std::size_t i = 0; i < failures.size(); ++i) line += (i == 0 ? " " : "; ") + failures[i];
  logger::print(line);
}

Result<net::HttpRequest> BellDelivery::pushRequest(const PushSubscriptionRecord& subscription,
                                                   const std::string& payload) const {
  auto p256dh = decodeSubscriptionKey(subscription.P256dh);
  auto secret = decodeSubscriptionKey(subscription.Auth);
  if (!p256dh || !secret) return fail("subscription keys are not base64url");
  auto body = encryptPushPayload(asBytes(payload), *p256dh, *secret);
  if (!body) return fail(body.error());
  auto authorization = vapidAuthorization(keys_, audienceOf(subscription.Endpoint), contact_, unixNow() + kVapidLifetime);
  if (!authorization) return fail(authorization.error());
  net::HttpRequest post;
  post.Method = "POST";
  post.URL = subscription.Endpoint;
  post.Headers = {{"TTL", kTimeToLive},
                  {"Content-Encoding", "aes128gcm"},
                  {"Content-Type", "application/octet-stream"},
                  {"Urgency", "normal"},
                  {"Authorization", std::move(*authorization)}};
  post.Body.assign(body->begin(), body->end());
  post.BodyLimit = 0;
  return post;
}

asio::awaitable<std::optional<std::string>> BellDelivery::toSubscription(const PushSubscriptionRecord& subscription,
                                                                         const std::string& payload) {
  const std::string origin = audienceOf(subscription.Endpoint);
  if (auto held = heldBack_.find(origin); held != heldBack_.end()) {
    if (Clock::now() < held->second) co_return std::nullopt;
    heldBack_.erase(held);
  }
  auto post = pushRequest(subscription, payload);
  if (!post) co_return failure(subscription.Endpoint, post.error().message());
  auto reply = co_await client_->send(std::move(*post));
  if (!reply) co_return failure(subscription.Endpoint, reply.error().message());
  const int status = reply->Status;
  if (status == 404 || status == 410) {
    // The browser dropped the subscription: so does the hub.
    auto removeJob = [s = store_, endpoint = subscription.Endpoint] { return s->removePushSubscription(endpoint); };
    auto removed = co_await runBlocking(std::move(removeJob));
    if (!removed) co_return failure(subscription.Endpoint, "remove gone subscription: " + removed.error().message());
    co_return std::nullopt;
  }
  if (status == 429 || status == 503) {
    const auto wait = holdBack(*reply);
    heldBack_[origin] = Clock::now() + wait;
    co_return failure(subscription.Endpoint,
                      "HTTP " + std::to_string(status) + ", held back " + std::to_string(wait.count()) + "s");
  }
  if (status < 200 || status >= 300) co_return failure(subscription.Endpoint, "HTTP " + std::to_string(status));
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> BellDelivery::toWebhook(const std::string& url, const std::string& payload) {
  net::HttpRequest post;
  post.Method = "POST";
  post.URL = url;
  post.Headers.emplace_back("Content-Type", "application/json");
  post.Body = payload;
  post.BodyLimit = 0;
  auto reply = co_await client_->send(std::move(post));
  if (!reply) co_return "webhook " + failure(url, reply.error().message());
  if (reply->Status >= 400) co_return "webhook " + failure(url, "HTTP " + std::to_string(reply->Status));
  co_return std::nullopt;
}

}  // namespace tarnwick::hub
