// The receiving side of Web Push, for tests: what a push service checks of
// the VAPID Authorization header (RFC 8292) and what a browser does to
// decrypt an "aes128gcm" message body (RFC 8188, RFC 8291). Written on
// OpenSSL directly and apart from the hub's sending code, so that a mistake
// made in one is not repeated in the other and hidden by a round trip.
#pragma once

#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::testing {

// Checks "vapid t=<JWT>, k=<key>": the JWT is ES256 and its signature
// verifies with k, aud equals expectedAudience, exp lies in the future and
// at most 24 hours ahead, and sub is a "mailto:" or "https:" contact.
// Returns k as written in the header.
Result<std::string> verifyVapid(std::string_view authorizationHeader, std::string_view expectedAudience);

// The plaintext of a one-record message body for the subscription with
// these keys (32-byte private scalar, 65-byte uncompressed public key) and
// 16-byte auth secret. Fails on any change to the body, a wrong key, or a
// last record whose padding delimiter is not 0x02.
Result<Bytes> decryptPushPayload(ByteView body, ByteView receiverPrivateKey, ByteView receiverPublicKey,
                                 ByteView authSecret);

}  // namespace tarnwick::testing
