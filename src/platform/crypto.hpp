// The cryptographic primitives the pairing and sealed sessions need, from
// the platform's own library: OpenSSL on POSIX (random bytes straight from
// the kernel), CNG (BCrypt) on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

// SHA-256 of data.
Result<Bytes> sha256(ByteView data);

// HKDF-SHA256 (RFC 5869): length bytes (at most 255 * 32) from ikm, with
// salt (empty: the RFC's default of zeros) and info.
Result<Bytes> hkdfSHA256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// The sentinel error of a system whose library cannot agree keys.
const Error& keyAgreementUnavailable();

inline constexpr std::size_t kP256PublicKeySize = 65;  // uncompressed point: 0x04, X, Y
inline constexpr std::size_t kP256ScalarSize = 32;

// A P-256 key pair for one ECDH key agreement. Move-only; the private key
// never leaves it.
class P256KeyPair {
 public:
  // A fresh random key pair.
  static Result<P256KeyPair> generate();
  // A fixed key pair, from its private scalar and its public point (both big
  // endian), for known-answer tests.
  static Result<P256KeyPair> fromKeys(ByteView privateScalar, ByteView publicPoint);

  P256KeyPair(P256KeyPair&&) noexcept;
  P256KeyPair& operator=(P256KeyPair&&) noexcept;
  ~P256KeyPair();

  // The public point, uncompressed (kP256PublicKeySize bytes).
  const Bytes& publicKey() const;
  // The shared secret with the peer's public point (uncompressed): the X
  // coordinate of the shared point, 32 bytes big endian. A point that is
  // not on the curve is an error; a system without key agreement (wine's
  // CNG before version 9) fails with keyAgreementUnavailable().
  Result<Bytes> agree(ByteView peerPublicKey) const;

  struct Impl;

 private:
  explicit P256KeyPair(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t kAESGCMNonceSize = 12;
inline constexpr std::size_t kAESGCMTagSize = 16;

// AES-256-GCM under one key, set up once for many messages. Move-only.
class AES256GCM {
 public:
  static Result<AES256GCM> create(ByteView key);  // key: 32 bytes

  AES256GCM(AES256GCM&&) noexcept;
  AES256GCM& operator=(AES256GCM&&) noexcept;
  ~AES256GCM();

  // Writes the ciphertext of plaintext and then the tag into out, which must
  // hold plaintext.size() + kAESGCMTagSize bytes.
  Result<> seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);
  // Checks the tag at the end of sealed and writes the plaintext into out,
  // which must hold sealed.size() - kAESGCMTagSize bytes. A tag that does not
  // verify is the error "message authentication failed".
  Result<> open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out);

  struct Impl;

 private:
  explicit AES256GCM(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
