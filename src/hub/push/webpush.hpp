// Web Push as an application server sends it: the VAPID Authorization
// header that identifies the hub to a push service (RFC 8292), and the
// message body encrypted for one subscription, "aes128gcm" content coding
// (RFC 8188) with the key derivation of RFC 8291.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

// The hub's VAPID key pair, made by one of the two functions below.
struct VapidKeys {
  Bytes PrivateKey;  // 32-byte P-256 scalar
  Bytes PublicKey;   // 65-byte uncompressed point: the applicationServerKey browsers subscribe with
};

Result<VapidKeys> generateVapidKeys();
Result<VapidKeys> vapidKeysFromPrivate(ByteView privateKey);

// The Authorization header's value, "vapid t=<JWT>, k=<public key>": an
// ES256 JWT with the claims aud (the push service's origin, audienceOf),
// exp and sub (a "mailto:" or "https:" contact), and the public key in
// unpadded base64url. Push services refuse an exp more than 24 hours ahead.
Result<std::string> vapidAuthorization(const VapidKeys& keys, std::string_view audience, std::string_view subject,
                                       std::int64_t expiresAtUnixSeconds);

// Every body is one record of this size at most; a push service need not
// take a larger body than that, so the plaintext is bounded to what fits
// with the header (86 bytes), the padding delimiter and the tag.
inline constexpr std::size_t kPushRecordSize = 4096;
inline constexpr std::size_t kPushHeaderSize = 86;
inline constexpr std::size_t kMaxPushPlaintext = kPushRecordSize - kPushHeaderSize - 1 - 16;  // 3993

// The body of a push message for the subscription's keys (p256dh, 65
// bytes, and auth, 16 bytes): a fresh sender key and salt each time.
Result<Bytes> encryptPushPayload(ByteView plaintext, ByteView receiverPublicKey, ByteView authSecret);

// The same with the sender's private key and the 16-byte salt given, so a
// known answer can be reproduced.
Result<Bytes> encryptPushPayload(ByteView plaintext, ByteView receiverPublicKey, ByteView authSecret,
                                 ByteView senderPrivateKey, ByteView salt);

// The origin of a push endpoint, "scheme://host[:port]" with scheme and host
// in lower case and the port as the URL writes it: the aud of its VAPID
// JWT. Empty when the text is not an http:// or https:// URL with a host.
std::string audienceOf(std::string_view endpointURL);

}  // namespace tarnwick::hub
