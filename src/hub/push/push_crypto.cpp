#include "hub/push/push_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace tarnwick::hub {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Number = Owned<BIGNUM, BN_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using Signature = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

char kCurve[] = "prime256v1";

// The text of OpenSSL's most recent error, for failures of its calls.
Error openSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(std::string(what) + ": " + text);
}

// An EVP key from its parts: a public key alone, or both halves.
Result<PKey> keyFromParts(const BIGNUM* privateScalar, ByteView publicKey) {
  const ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) != 1 ||
      (privateScalar != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)) {
    return fail(openSSLError("P-256 key"));
  }
  const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  const PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, privateScalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail(openSSLError("P-256 key"));
  }
  return PKey(key);
}

Result<PKey> publicKey(ByteView bytes) {
  // Only the uncompressed form: a compressed point would be read too.
  if (bytes.size() != kP256PublicKeySize || bytes[0] != 0x04) return fail("P-256 public key: not an uncompressed point");
  auto key = keyFromParts(nullptr, bytes);
  if (!key) return key;
  const PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail(openSSLError("P-256 public key"));
  return key;
}

Result<PKey> privateKey(ByteView scalar) {
  auto pub = p256PublicKeyOf(scalar);
  if (!pub) return fail(pub.error());
  const Number d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!d) return fail(openSSLError("P-256 private key"));
  return keyFromParts(d.get(), *pub);
}

}  // namespace

Result<Bytes> newP256PrivateKey() {
  const PKey key(EVP_EC_gen(kCurve));
  BIGNUM* d = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return fail(openSSLError("new P-256 key"));
  }
  const Number owned(d);
  Bytes out(kP256PrivateKeySize);
  if (BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) < 0) return fail(openSSLError("new P-256 key"));
  return out;
}

Result<Bytes> p256PublicKeyOf(ByteView scalar) {
  if (scalar.size() != kP256PrivateKeySize) return fail("P-256 private key: not 32 bytes");
  const Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const Number d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d) return fail(openSSLError("P-256 private key"));
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return fail("P-256 private key: out of range");
  }
  const Point q(EC_POINT_new(group.get()));
  Bytes out(kP256PublicKeySize);
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
          out.size()) {
    return fail(openSSLError("P-256 private key"));
  }
  return out;
}

Result<Bytes> p256SharedSecret(ByteView ours, ByteView theirs) {
  auto own = privateKey(ours);
  if (!own) return fail(own.error().wrap("ECDH"));
  auto peer = publicKey(theirs);
  if (!peer) return fail(peer.error().wrap("ECDH"));
  const PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own->get(), nullptr));
  std::size_t length = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) != 1) {
    return fail(openSSLError("ECDH"));
  }
  Bytes secret(length);
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1) return fail(openSSLError("ECDH"));
  secret.resize(length);
  return secret;
}

Result<Bytes> signES256(ByteView scalar, ByteView message) {
  auto key = privateKey(scalar);
  if (!key) return fail(key.error().wrap("ES256"));
  const DigestContext context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return fail(openSSLError("ES256"));
  }
  Bytes der(length);
  if (EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1) {
    return fail(openSSLError("ES256"));
  }
  // OpenSSL writes the DER sequence of r and s; JWS wants both as fixed
  // 32-byte numbers side by side.
  const unsigned char* p = der.data();
  const Signature signature(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!signature) return fail(openSSLError("ES256"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(signature.get(), &r, &s);
  Bytes out(kES256SignatureSize);
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return fail(openSSLError("ES256"));
  }
  return out;
}

Result<Bytes> hkdfSHA256(ByteView salt, ByteView inputKey, ByteView info, std::size_t length) {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return fail(openSSLError("HKDF"));
  const Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> context(EVP_KDF_CTX_new(kdf));
  if (!context) return fail(openSSLError("HKDF"));
  char digest[] = "SHA256";
  // OpenSSL takes the inputs as non-const, though it only reads them.
  auto octets = [](const char* name, ByteView b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(b.data()), b.size());
  };
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, inputKey),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) return fail(openSSLError("HKDF"));
  return out;
}

Result<Bytes> sealAES128GCM(ByteView key, ByteView nonce, ByteView plaintext) {
  if (key.size() != 16 || nonce.size() != 12) return fail("AES-128-GCM: wrong key or nonce size");
  const CipherContext context(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAESGCMTagSize);
  int written = 0;
  int last = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize),
                          out.data() + written + last) != 1) {
    return fail(openSSLError("AES-128-GCM"));
  }
  return out;
}

}  // namespace tarnwick::hub
