// Web Push as the hub sends it, checked against the published example of
// RFC 8291 and against the receiving side in tests/common: the VAPID
// header a push service accepts, and message bodies a browser decrypts.
#include "hub/push/webpush.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/web_push_receiver.hpp"
#include "platform/crypto.hpp"
#include "support/base64.hpp"

namespace tarnwick::hub {
namespace {

using testing::decryptPushPayload;
using testing::verifyVapid;

Bytes b64u(std::string_view text) {
  auto bytes = base64Decode(text, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}
std::string b64u(ByteView bytes) { return base64Encode(bytes, Base64Alphabet::URLSafe, Base64Padding::Unpadded); }

// RFC 8291, section 5 and Appendix A, with the presentation's line breaks
// removed.
namespace rfc8291 {
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
constexpr std::string_view kAuthSecret = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kReceiverPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kReceiverPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcx"
    "aOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kSenderPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIg"
    "Dll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27ml"
    "mlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPT"
    "pK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";
}  // namespace rfc8291

// A subscription as a browser makes one: a P-256 key pair and an auth secret.
struct Subscription {
  VapidKeys Keys;  // the same kind of key pair
  Bytes AuthSecret;
};
Subscription newSubscription() {
  auto keys = generateVapidKeys();
  EXPECT_TRUE(keys) << keys.error().message();
  auto auth = platform::secureRandom(16);
  EXPECT_TRUE(auth);
  return {keys.value_or(VapidKeys{}), auth.value_or(Bytes{})};
}

std::int64_t nowPlus(std::chrono::seconds ahead) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + ahead).time_since_epoch())
      .count();
}

TEST(WebPush, EncryptionReproducesTheRFC8291Example) {
  auto body = encryptPushPayload(asBytes(rfc8291::kPlaintext), b64u(rfc8291::kReceiverPublic),
                                 b64u(rfc8291::kAuthSecret), b64u(rfc8291::kSenderPrivate), b64u(rfc8291::kSalt));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(b64u(*body), rfc8291::kBody);
}

TEST(WebPush, ReceiverDecryptsTheRFC8291Example) {
  auto plain = decryptPushPayload(b64u(rfc8291::kBody), b64u(rfc8291::kReceiverPrivate),
                                  b64u(rfc8291::kReceiverPublic), b64u(rfc8291::kAuthSecret));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(asText(*plain), rfc8291::kPlaintext);
}

TEST(WebPush, VapidKeysFromPrivateDerivesThePublicKey) {
  auto keys = vapidKeysFromPrivate(b64u(rfc8291::kSenderPrivate));
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(b64u(keys->PublicKey), rfc8291::kSenderPublic);

  auto fresh = generateVapidKeys();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->PrivateKey.size(), 32u);
  auto again = vapidKeysFromPrivate(fresh->PrivateKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKey, fresh->PublicKey);

  // Zero and scalars at or above the group order are no keys; nor is a
  // scalar of the wrong length.
  Bytes order;  // n of P-256
  const std::string_view orderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  for (std::size_t i = 0; i < orderHex.size(); i += 2) {
    order.push_back(static_cast<std::uint8_t>(std::stoi(std::string(orderHex.substr(i, 2)), nullptr, 16)));
  }
  for (const Bytes& bad : {Bytes(32, 0), order, Bytes(32, 0xFF), Bytes(31, 1), Bytes(33, 1)}) {
    EXPECT_FALSE(vapidKeysFromPrivate(bad)) << b64u(bad);
  }
}

TEST(WebPush, RoundTripWithFreshKeys) {
  const Subscription sub = newSubscription();
  const std::string message = R"({"title":"bell","body":"build finished"})";
  auto a = encryptPushPayload(asBytes(message), sub.Keys.PublicKey, sub.AuthSecret);
  auto b = encryptPushPayload(asBytes(message), sub.Keys.PublicKey, sub.AuthSecret);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).message();

  // Header: salt, record size 4096, a 65-byte key id; then the record.
  ASSERT_EQ(a->size(), 86 + message.size() + 1 + 16);
  EXPECT_EQ(Bytes(a->begin() + 16, a->begin() + 21), (Bytes{0x00, 0x00, 0x10, 0x00, 65}));
  // A new salt and sender key for every message.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
  EXPECT_NE(Bytes(a->begin() + 21, a->begin() + 86), Bytes(b->begin() + 21, b->begin() + 86));

  for (const Bytes& body : {*a, *b}) {
    auto plain = decryptPushPayload(body, sub.Keys.PrivateKey, sub.Keys.PublicKey, sub.AuthSecret);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(asText(*plain), message);
  }
}

TEST(WebPush, ChangedBodyOrWrongSubscriptionIsRefused) {
  const Subscription sub = newSubscription();
  auto body = encryptPushPayload(asBytes("hello"), sub.Keys.PublicKey, sub.AuthSecret);
  ASSERT_TRUE(body) << body.error().message();

  // One byte in the salt, the sender key, the ciphertext and the tag.
  for (std::size_t at : {std::size_t{3}, std::size_t{50}, std::size_t{87}, body->size() - 1}) {
    Bytes changed = *body;
    changed[at] ^= 0x01;
    EXPECT_FALSE(decryptPushPayload(changed, sub.Keys.PrivateKey, sub.Keys.PublicKey, sub.AuthSecret)) << at;
  }
  Bytes cut(body->begin(), body->end() - 1);
  EXPECT_FALSE(decryptPushPayload(cut, sub.Keys.PrivateKey, sub.Keys.PublicKey, sub.AuthSecret));

  Bytes otherAuth = sub.AuthSecret;
  otherAuth[0] ^= 0x80;
  EXPECT_FALSE(decryptPushPayload(*body, sub.Keys.PrivateKey, sub.Keys.PublicKey, otherAuth));
  const Subscription other = newSubscription();
  EXPECT_FALSE(decryptPushPayload(*body, other.Keys.PrivateKey, other.Keys.PublicKey, sub.AuthSecret));
}

TEST(WebPush, PlaintextUpToOneRecord) {
  const Subscription sub = newSubscription();
  const std::string largest(kMaxPushPlaintext, 'x');
  auto body = encryptPushPayload(asBytes(largest), sub.Keys.PublicKey, sub.AuthSecret);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), kPushRecordSize);
  auto plain = decryptPushPayload(*body, sub.Keys.PrivateKey, sub.Keys.PublicKey, sub.AuthSecret);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->size(), largest.size());

  EXPECT_FALSE(encryptPushPayload(asBytes(largest + "x"), sub.Keys.PublicKey, sub.AuthSecret));
  EXPECT_TRUE(encryptPushPayload({}, sub.Keys.PublicKey, sub.AuthSecret));
}

TEST(WebPush, UnusableSubscriptionKeysAreRefused) {
  const Subscription sub = newSubscription();
  Bytes offCurve = sub.Keys.PublicKey;
  offCurve[64] ^= 0x01;  // y no longer solves the curve equation
  Bytes compressed(sub.Keys.PublicKey.begin(), sub.Keys.PublicKey.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (sub.Keys.PublicKey[64] & 1));
  Bytes notUncompressed = sub.Keys.PublicKey;
  notUncompressed[0] = 0x05;

  struct Case {
    const char* what;
    Bytes publicKey, authSecret;
  };
  const Case cases[] = {
      {"point off the curve", offCurve, sub.AuthSecret},
      {"compressed point", compressed, sub.AuthSecret},
      {"bad point prefix", notUncompressed, sub.AuthSecret},
      {"empty key", {}, sub.AuthSecret},
      {"short auth secret", sub.Keys.PublicKey, Bytes(15, 1)},
      {"long auth secret", sub.Keys.PublicKey, Bytes(17, 1)},
  };
  for (const auto& c : cases) EXPECT_FALSE(encryptPushPayload(asBytes("hi"), c.publicKey, c.authSecret)) << c.what;
}

TEST(WebPush, VapidHeaderVerifiesWithItsPublicKey) {
  auto keys = generateVapidKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  const std::int64_t exp = nowPlus(std::chrono::hours(12));
  auto header = vapidAuthorization(*keys, "https://push.example.net", "mailto:ops@example.com", exp);
  ASSERT_TRUE(header) << header.error().message();

  auto k = verifyVapid(*header, "https://push.example.net");
  ASSERT_TRUE(k) << k.error().message() << "\n" << *header;
  EXPECT_EQ(*k, b64u(keys->PublicKey));

  // The exact JWT texts of RFC 8292's example form.
  const std::string jwt = header->substr(8, header->find(',') - 8);
  const std::size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  EXPECT_EQ(asText(b64u(jwt.substr(0, dot1))), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(asText(b64u(jwt.substr(dot1 + 1, dot2 - dot1 - 1))),
            R"({"aud":"https://push.example.net","exp":)" + std::to_string(exp) +
                R"(,"sub":"mailto:ops@example.com"})");
  EXPECT_EQ(b64u(jwt.substr(dot2 + 1)).size(), 64u);
}

TEST(WebPush, VapidReceiverRefusesBadHeaders) {
  auto keys = generateVapidKeys();
  auto otherKeys = generateVapidKeys();
  ASSERT_TRUE(keys && otherKeys);
  const std::string aud = "https://push.example.net";
  auto make = [&](std::string_view sub, std::chrono::seconds ahead) {
    auto h = vapidAuthorization(*keys, aud, sub, nowPlus(ahead));
    EXPECT_TRUE(h);
    return h.value_or("");
  };
  const std::string good = make("https://example.com/contact", std::chrono::hours(1));
  ASSERT_TRUE(verifyVapid(good, aud)) << good;

  // A changed first character of the signature changes r.
  std::string tampered = good;
  const std::size_t sigStart = tampered.rfind('.', tampered.find(',')) + 1;
  tampered[sigStart] = tampered[sigStart] == 'A' ? 'B' : 'A';
  std::string otherKey = good.substr(0, good.find("k=") + 2) + b64u(otherKeys->PublicKey);

  struct Case {
    const char* what;
    std::string header, audience;
  };
  const Case cases[] = {
      {"tampered signature", tampered, aud},
      {"another key", otherKey, aud},
      {"another audience", good, "https://push.example.org"},
      {"expired", make("mailto:a@example.com", std::chrono::seconds(-60)), aud},
      {"more than a day ahead", make("mailto:a@example.com", std::chrono::hours(25)), aud},
      {"subject not a contact", make("ops@example.com", std::chrono::hours(1)), aud},
      {"not vapid", "WebPush " + good.substr(6), aud},
  };
  for (const auto& c : cases) EXPECT_FALSE(verifyVapid(c.header, c.audience)) << c.what;
}

TEST(WebPush, AudienceIsTheEndpointsOrigin) {
  struct Case {
    std::string_view url, audience;
  };
  const Case cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:def", "https://fcm.googleapis.com"},
      {"https://Updates.Push.Services.Mozilla.COM/wpush/v2/gAAA?x=1#f", "https://updates.push.services.mozilla.com"},
      {"https://push.example.net:8443/p/1", "https://push.example.net:8443"},
      {"http://127.0.0.1:9000/push/1", "http://127.0.0.1:9000"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"HTTPS://push.example.net", "https://push.example.net"},
      {"ftp://push.example.net/p", ""},
      {"https:///no-host", ""},
      {"push.example.net/p", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audienceOf(c.url), c.audience) << c.url;
}

}  // namespace
}  // namespace tarnwick::hub
