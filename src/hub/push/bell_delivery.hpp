// Delivery of one bell to an account's devices: a Web Push message to each
// browser subscription of the account, signed with the hub's VAPID key, and
// a POST to the account's webhook. Best effort: nothing is retried or queued.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/limits.hpp"
#include "hub/store/store.hpp"
#include "hub/push/webpush.hpp"
#include "net/http_client.hpp"

namespace tarnwick::hub {

// The VAPID "sub" claim when none is given. Some push services refuse a
// contact at localhost.
inline constexpr std::string_view kDefaultPushContact = "mailto:admin@localhost";

// The store setting that keeps the VAPID private key (base64url).
inline constexpr const char* kVapidKeySetting = "vapidPrivateKey";

// Whether text can be a VAPID contact: a "mailto:" or "https://" URL.
bool validPushContact(std::string_view contact);

// The hub's VAPID key pair from the store, made and stored on the first
// start: subscriptions are bound to it, so a stored key that cannot be read
// is an error, never replaced. Blocks.
Result<VapidKeys> loadVapidKeys(Store& store);

// A subscription key as the browser gives it (base64url, padded or not).
std::optional<Bytes> decodeSubscriptionKey(std::string_view text);

struct Bell {
  std::int64_t UserID = 0;
  std::string MachineID;
  std::string MachineName;
  std::string SessionName;
};

class BellDelivery {
 public:
  // loopbackAllowed: deliveries may go to this machine's loopback (trials
  // and tests); every other internal address stays refused.
  BellDelivery(std::shared_ptr<Store> store, VapidKeys keys, std::string contact, bool loopbackAllowed = false);

  const VapidKeys& keys() const { return keys_; }

  // Sends the bell to every subscription of the account and to its webhook,
  // where their hosts lead to addresses a delivery may reach
  // (hub/push/destination.hpp).
  // A subscription its push service calls gone (404, 410) is removed; a
  // push service that asks to slow down (429, 503) gets nothing more until
  // its Retry-After has passed. Other failures make one log line. Runs on
  // the io thread.
  boost::asio::awaitable<void> deliver(Bell bell);

 private:
  // The encrypted, signed message for one subscription.
  Result<net::HttpRequest> pushRequest(const PushSubscriptionRecord& subscription, const std::string& payload) const;
  // Each returns what went wrong, or nothing.
  boost::asio::awaitable<std::optional<std::string>> toSubscription(const PushSubscriptionRecord& subscription,
                                                                    const std::string& payload);
  boost::asio::awaitable<std::optional<std::string>> toWebhook(const std::string& url, const std::string& payload);

  std::shared_ptr<Store> store_;
  VapidKeys keys_;
  std::string contact_;
  std::shared_ptr<net::HttpClient> client_;
  // Push service origins held back, and until when. Per node, in memory.
  std::unordered_map<std::string, Clock::time_point> heldBack_;
};

}  // namespace tarnwick::hub
