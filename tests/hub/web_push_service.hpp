// A Web Push service on loopback, for the hub's tests: a FakeBackend whose
// endpoint paths are browser subscriptions. Each message it received is
// checked as a push service checks it (the headers, a VAPID token for its
// own origin) and opened as the browser would (decryptPushPayload).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "common/fake_backend.hpp"
#include "common/web_push_receiver.hpp"
#include "hub/push/webpush.hpp"
#include "platform/crypto.hpp"
#include "support/base64.hpp"

namespace tarnwick::testing {

// One browser's subscription at a push service: its key pair and auth secret.
struct PushDevice {
  std::string Path;      // on the service, without the query
  std::string Endpoint;  // the whole URL the hub posts to
  hub::VapidKeys Keys;   // the same kind of P-256 key pair
  Bytes AuthSecret;

  // The browser's PushSubscription as JSON.
  std::string subscriptionJSON() const {
    auto b64u = [](ByteView b) { return base64Encode(b, Base64Alphabet::URLSafe, Base64Padding::Unpadded); };
    return R"({"endpoint":")" + Endpoint + R"(","keys":{"p256dh":")" + b64u(Keys.PublicKey) + R"(","auth":")" +
           b64u(AuthSecret) + R"("}})";
  }
};

// What a device received: the plaintext and the VAPID public key (k) of
// each message that passed the checks.
struct PushMessage {
  std::string Text;
  std::string VapidKey;
  std::string Authorization;
};

class WebPushService {
 public:
  // "http://127.0.0.1:<port>": the audience the hub's tokens must name.
  std::string origin() const { return backend_.baseURL(); }
  FakeBackend& backend() { return backend_; }

  // A new subscription at this service answering with reply; its endpoint
  // carries a query, as some services' do.
  PushDevice subscribe(const std::string& name, FakeReply reply = FakeReply::json(201, "")) {
    auto keys = hub::generateVapidKeys();
    auto auth = platform::secureRandom(16);
    EXPECT_TRUE(keys && auth);
    PushDevice device{"/push/" + name, origin() + "/push/" + name + "?token=capability-" + name,
                      keys.value_or(hub::VapidKeys{}), auth.value_or(Bytes{})};
    backend_.reply(device.Path, std::move(reply));
    return device;
  }

  // Every message the device received, in order; a message that fails a
  // check is a test failure.
  std::vector<PushMessage> received(const PushDevice& device) const {
    std::vector<PushMessage> out;
    for (const auto& request : backend_.requestsTo(device.Path)) {
      EXPECT_EQ(request.Method, "POST");
      EXPECT_EQ(request.header("Content-Encoding"), "aes128gcm");
      EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(request.header("Urgency"), "normal");
      EXPECT_FALSE(request.header("TTL").empty());
      const std::string authorization = request.header("Authorization");
      auto key = verifyVapid(authorization, origin());
      EXPECT_TRUE(key) << (key ? "" : key.error().message()) << "\n" << authorization;
      auto plain = decryptPushPayload(asBytes(request.Body), device.Keys.PrivateKey, device.Keys.PublicKey,
                                      device.AuthSecret);
      EXPECT_TRUE(plain) << (plain ? "" : plain.error().message());
      if (!key || !plain) continue;
      out.push_back({std::string(plain->begin(), plain->end()), *key, authorization});
    }
    return out;
  }

  bool waitFor(const PushDevice& device, std::size_t count) const {
    return backend_.waitForRequests(device.Path, count, 15s);
  }

 private:
  FakeBackend backend_;
};

// The claims of a VAPID header's token (already verified), as JSON.
inline boost::json::value vapidClaims(const std::string& authorization) {
  auto start = authorization.find('.');
  auto end = authorization.find('.', start + 1);
  if (start == std::string::npos || end == std::string::npos) return {};
  auto claims = base64Decode(authorization.substr(start + 1, end - start - 1), Base64Alphabet::URLSafe,
                             Base64Padding::Unpadded);
  if (!claims) return {};
  boost::system::error_code ec;
  return boost::json::parse(std::string(claims->begin(), claims->end()), ec);
}

}  // namespace tarnwick::testing
