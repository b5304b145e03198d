#include "hub/push/webpush.hpp"

#include "hub/push/push_crypto.hpp"
#include "net/http_url.hpp"
#include "platform/crypto.hpp"
#include "support/ascii.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"

namespace tarnwick::hub {
namespace {

constexpr std::size_t kAuthSecretSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::uint8_t kLastRecordDelimiter = 0x02;

std::string base64url(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

// A NUL-terminated label and the bytes after it, as HKDF's info.
Bytes info(std::string_view label, ByteView a = {}, ByteView b = {}) {
  Bytes out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Result<VapidKeys> generateVapidKeys() {
  auto key = newP256PrivateKey();
  if (!key) return fail(key.error().wrap("VAPID keys"));
  return vapidKeysFromPrivate(*key);
}

Result<VapidKeys> vapidKeysFromPrivate(ByteView privateKey) {
  auto pub = p256PublicKeyOf(privateKey);
  if (!pub) return fail(pub.error().wrap("VAPID keys"));
  return VapidKeys{Bytes(privateKey.begin(), privateKey.end()), std::move(*pub)};
}

Result<std::string> vapidAuthorization(const VapidKeys& keys, std::string_view audience, std::string_view subject,
                                       std::int64_t expiresAtUnixSeconds) {
  std::string claims = "{\"aud\":";
  appendJsonString(claims, audience);
  claims += ",\"exp\":" + std::to_string(expiresAtUnixSeconds) + ",\"sub\":";
  appendJsonString(claims, subject);
  claims += "}";
  const std::string signingInput =
      base64url(asBytes(R"({"typ":"JWT","alg":"ES256"})")) + "." + base64url(asBytes(claims));
  auto signature = signES256(keys.PrivateKey, asBytes(signingInput));
  if (!signature) return fail(signature.error().wrap("VAPID"));
  return "vapid t=" + signingInput + "." + base64url(*signature) + ", k=" + base64url(keys.PublicKey);
}

Result<Bytes> encryptPushPayload(ByteView plaintext, ByteView receiverPublicKey, ByteView authSecret) {
  auto senderKey = newP256PrivateKey();
  if (!senderKey) return fail(senderKey.error().wrap("encrypt push message"));
  auto salt = platform::secureRandom(kSaltSize);
  if (!salt) return fail(salt.error().wrap("encrypt push message"));
  return encryptPushPayload(plaintext, receiverPublicKey, authSecret, *senderKey, *salt);
}

Result<Bytes> encryptPushPayload(ByteView plaintext, ByteView receiverPublicKey, ByteView authSecret,
                                 ByteView senderPrivateKey, ByteView salt) {
  auto bad = [](Error e) { return fail(e.wrap("encrypt push message")); };
  if (plaintext.size() > kMaxPushPlaintext) return bad(Error("message longer than one record"));
  if (authSecret.size() != kAuthSecretSize) return bad(Error("auth secret is not 16 bytes"));
  if (salt.size() != kSaltSize) return bad(Error("salt is not 16 bytes"));
  auto senderPublicKey = p256PublicKeyOf(senderPrivateKey);
  if (!senderPublicKey) return bad(senderPublicKey.error());
  auto shared = p256SharedSecret(senderPrivateKey, receiverPublicKey);
  if (!shared) return bad(shared.error());

  // The auth secret binds the ECDH secret to this subscription; the salt
  // makes the content key and nonce new for each message.
  auto ikm = hkdfSHA256(authSecret, *shared, info("WebPush: info", receiverPublicKey, *senderPublicKey), 32);
  if (!ikm) return bad(ikm.error());
  auto key = hkdfSHA256(salt, *ikm, info("Content-Encoding: aes128gcm"), 16);
  auto nonce = hkdfSHA256(salt, *ikm, info("Content-Encoding: nonce"), 12);
  if (!key) return bad(key.error());
  if (!nonce) return bad(nonce.error());

  // One record, so the nonce needs no sequence number mixed in, and the
  // record ends with the delimiter of a last record and no padding.
  Bytes record(plaintext.begin(), plaintext.end());
  record.push_back(kLastRecordDelimiter);
  auto sealed = sealAES128GCM(*key, *nonce, record);
  if (!sealed) return bad(sealed.error());

  // Header: salt, record size (32-bit big-endian), key id length, key id.
  Bytes body(salt.begin(), salt.end());
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(kPushRecordSize >> shift));
  body.push_back(static_cast<std::uint8_t>(senderPublicKey->size()));
  body.insert(body.end(), senderPublicKey->begin(), senderPublicKey->end());
  body.insert(body.end(), sealed->begin(), sealed->end());
  return body;
}

std::string audienceOf(std::string_view endpointURL) {
  auto url = net::parseEndpointURL(endpointURL, false);
  if (!url) return {};
  std::string origin = url->Secure ? "https://" : "http://";
  for (char c : url->HostHeader) origin += asciiLower(c);
  return origin;
}

}  // namespace tarnwick::hub
