// The OpenSSL primitives Web Push is built from: P-256 keys, ECDH and ES256
// signatures, HKDF-SHA-256 and AES-128-GCM. Keys travel as raw bytes: a
// private key as its 32-byte scalar, a public key as the 65-byte
// uncompressed point (0x04, x, y).
#pragma once

#include <cstddef>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

inline constexpr std::size_t kP256PrivateKeySize = 32;
inline constexpr std::size_t kP256PublicKeySize = 65;
inline constexpr std::size_t kES256SignatureSize = 64;  // r || s
inline constexpr std::size_t kAESGCMTagSize = 16;

// A fresh private key from OpenSSL's generator.
Result<Bytes> newP256PrivateKey();

// The public key of a private key; fails unless the scalar is in [1, n-1].
Result<Bytes> p256PublicKeyOf(ByteView privateKey);

// The ECDH shared secret (the x coordinate, 32 bytes). The peer's key must
// be a point on the curve.
Result<Bytes> p256SharedSecret(ByteView privateKey, ByteView peerPublicKey);

// ECDSA over SHA-256 of message, as JWS writes it: r || s, 32 bytes each.
Result<Bytes> signES256(ByteView privateKey, ByteView message);

// HKDF with SHA-256 (extract, then expand to length bytes).
Result<Bytes> hkdfSHA256(ByteView salt, ByteView inputKey, ByteView info, std::size_t length);

// AES-128-GCM with a 12-byte nonce and no associated data: the ciphertext
// followed by the 16-byte tag.
Result<Bytes> sealAES128GCM(ByteView key, ByteView nonce, ByteView plaintext);

}  // namespace tarnwick::hub
