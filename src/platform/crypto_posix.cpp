#include "platform/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>

namespace tarnwick::platform {
namespace {

// The text of the most recent OpenSSL error, for failures of its calls.
Error openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(std::string(what) + ": " + text);
}

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using BigNum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

char kCurveName[] = "prime256v1";

// A P-256 key from its public point and, when given, its private scalar.
Result<PKey> importP256(ByteView publicPoint, ByteView privateScalar) {
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  BigNum scalar;
  if (!privateScalar.empty()) {
    scalar.reset(BN_bin2bn(privateScalar.data(), static_cast<int>(privateScalar.size()), nullptr));
    if (!scalar) return fail(openSSLError("p-256 key"));
  }
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                       publicPoint.size()) != 1 ||
      (scalar && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1)) {
    return fail(openSSLError("p-256 key"));
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Decoding the point checks that it lies on the curve.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail(openSSLError("p-256 key"));
  }
  return PKey(key);
}

Result<Bytes> encodedPublicKey(EVP_PKEY* key) {
  unsigned char* encoded = nullptr;
  const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &encoded);
  if (length == 0) return fail(openSSLError("p-256 key"));
  Bytes out(encoded, encoded + length);
  OPENSSL_free(encoded);
  if (out.size() != kP256PublicKeySize) return fail("p-256 key: unexpected public key form");
  return out;
}

}  // namespace

// One process-wide fetched implementation, so each computation costs a
// context and not a provider lookup.
Result<Bytes> hmacSHA256(ByteView key, ByteView message) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return fail(openSSLError("hmac"));
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  if (!ctx) return fail(openSSLError("hmac"));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key would mean "keep the previous key"; an empty one is a key.
  static const unsigned char noKey = 0;
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &noKey : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
    return fail(openSSLError("hmac"));
  }
  out.resize(length);
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Straight from the kernel's generator (the source OpenSSL's own generator
// seeds itself from): creating the secret on a first start then costs no
// random generator set-up in this process, whose code and state would stay
// resident for as long as the agent runs.
Result<Bytes> secureRandom(std::size_t n) {
  Bytes out(n);
  for (std::size_t done = 0; done < n;) {
    // Blocks only until the kernel's pool has been seeded once after boot.
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "random source"));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<Bytes> sha256(ByteView data) {
  Bytes out(kSHA256Size);
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    return fail(openSSLError("sha256"));
  }
  return out;
}

Result<Bytes> hkdfSHA256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail(openSSLError("hkdf"));
  const std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return fail(openSSLError("hkdf"));
  char digest[] = "SHA256";
  // Empty salt and info are left out: OpenSSL then uses the RFC's defaults.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail(openSSLError("hkdf"));
  return out;
}

// ---- P256KeyPair

const Error& keyAgreementUnavailable() {
  static const Error sentinel = Error::sentinel("key agreement is not available on this system");
  return sentinel;
}

struct P256KeyPair::Impl {
  PKey key;
  Bytes publicKey;
};

P256KeyPair::P256KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256KeyPair::P256KeyPair(P256KeyPair&&) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&&) noexcept = default;
P256KeyPair::~P256KeyPair() = default;

Result<P256KeyPair> P256KeyPair::generate() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName));
  if (!key) return fail(openSSLError("p-256 key"));
  auto publicKey = encodedPublicKey(key.get());
  if (!publicKey) return fail(publicKey.error());
  return P256KeyPair(std::make_unique<Impl>(Impl{std::move(key), std::move(*publicKey)}));
}

Result<P256KeyPair> P256KeyPair::fromKeys(ByteView privateScalar, ByteView publicPoint) {
  if (privateScalar.size() != kP256ScalarSize) return fail("p-256 key: the private scalar is not 32 bytes");
  auto key = importP256(publicPoint, privateScalar);
  if (!key) return fail(key.error());
  auto publicKey = encodedPublicKey(key->get());
  if (!publicKey) return fail(publicKey.error());
  return P256KeyPair(std::make_unique<Impl>(Impl{std::move(*key), std::move(*publicKey)}));
}

const Bytes& P256KeyPair::publicKey() const { return impl_->publicKey; }

Result<Bytes> P256KeyPair::agree(ByteView peerPublicKey) const {
  if (peerPublicKey.size() != kP256PublicKeySize || peerPublicKey[0] != 0x04) {
    return fail("key agreement: the peer's key is not an uncompressed p-256 point");
  }
  auto peer = importP256(peerPublicKey, {});
  if (!peer) return fail(peer.error().wrap("key agreement"));
  PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  Bytes out(32);
  std::size_t length = out.size();
  // validate_peer = 1: the peer's point is checked once more before use.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer->get(), 1) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
    return fail(openSSLError("key agreement"));
  }
  return out;
}

// ---- AES256GCM

struct AES256GCM::Impl {
  CipherContext encrypt;
  CipherContext decrypt;
};

AES256GCM::AES256GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AES256GCM::AES256GCM(AES256GCM&&) noexcept = default;
AES256GCM& AES256GCM::operator=(AES256GCM&&) noexcept = default;
AES256GCM::~AES256GCM() = default;

// The key schedule is computed once per direction of use; each message then
// only sets its nonce.
Result<AES256GCM> AES256GCM::create(ByteView key) {
  if (key.size() != 32) return fail("aes-256-gcm: the key is not 32 bytes");
  auto impl = std::make_unique<Impl>();
  impl->encrypt.reset(EVP_CIPHER_CTX_new());
  impl->decrypt.reset(EVP_CIPHER_CTX_new());
  if (!impl->encrypt || !impl->decrypt ||
      EVP_EncryptInit_ex(impl->encrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->decrypt.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return fail(openSSLError("aes-256-gcm"));
  }
  return AES256GCM(std::move(impl));
}

Result<> AES256GCM::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (nonce.size() != kAESGCMNonceSize || out.size() != plaintext.size() + kAESGCMTagSize) {
    return fail("aes-256-gcm: wrong nonce or output size");
  }
  EVP_CIPHER_CTX* ctx = impl_->encrypt.get();
  int length = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(openSSLError("aes-256-gcm"));
  }
  return {};
}

Result<> AES256GCM::open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  if (nonce.size() != kAESGCMNonceSize || sealed.size() < kAESGCMTagSize ||
      out.size() != sealed.size() - kAESGCMTagSize) {
    return fail("aes-256-gcm: wrong nonce, input or output size");
  }
  EVP_CIPHER_CTX* ctx = impl_->decrypt.get();
  const std::size_t n = out.size();
  std::array<std::uint8_t, kAESGCMTagSize> tag;
  std::copy(sealed.end() - kAESGCMTagSize, sealed.end(), tag.begin());
  int length = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAESGCMTagSize), tag.data()) != 1) {
    return fail(openSSLError("aes-256-gcm"));
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &length) != 1) {
    ERR_clear_error();
    std::fill(out.begin(), out.end(), 0);  // nothing of a forged message is left to read
    return fail("message authentication failed");
  }
  return {};
}

}  // namespace tarnwick::platform
