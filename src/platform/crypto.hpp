// The cryptographic primitives the pairing needs, from the platform's own
// library: OpenSSL on POSIX (random bytes straight from the kernel), CNG
// (BCrypt) on Windows.
#pragma once

#include <cstddef>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::platform {

inline constexpr std::size_t kSHA256Size = 32;

// HMAC-SHA256 of message keyed with key (any length, empty included).
Result<Bytes> hmacSHA256(ByteView key, ByteView message);

// True when a and b have the same length and the same bytes; for equal
// lengths the time taken does not depend on where they differ.
bool constantTimeEqual(ByteView a, ByteView b);

// n bytes from the system's cryptographically secure random source.
Result<Bytes> secureRandom(std::size_t n);

}  // namespace tarnwick::platform
