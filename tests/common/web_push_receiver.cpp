#include "common/web_push_receiver.hpp"

#include <boost/json/parse.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <chrono>
#include <memory>
#include <optional>

#include "support/base64.hpp"

namespace tarnwick::testing {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;

std::unexpected<Error> openSSLFailure(std::string_view what) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fail(std::string(what) + ": " + text);
}

std::optional<Bytes> unbase64url(std::string_view text) {
  return base64Decode(text, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

// A P-256 key from its 65-byte public point and, for our own key, the
// private scalar.
Result<PKey> p256Key(ByteView publicKey, ByteView privateKey = {}) {
  if (publicKey.size() != 65 || publicKey[0] != 0x04) return fail("not an uncompressed P-256 point");
  const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
  const Owned<BIGNUM, BN_free> d(privateKey.empty() ? nullptr
                                                    : BN_bin2bn(privateKey.data(), int(privateKey.size()), nullptr));
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
    return openSSLFailure("P-256 key");
  }
  const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(builder.get()));
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return openSSLFailure("P-256 key");
  }
  return PKey(key);
}

void freeDER(unsigned char* p) { OPENSSL_free(p); }

bool verifyES256(ByteView publicKey, std::string_view signingInput, ByteView rs) {
  auto key = p256Key(publicKey);
  if (!key || rs.size() != 64) return false;
  // JWS carries r || s; OpenSSL verifies the DER sequence of the two.
  Owned<ECDSA_SIG, ECDSA_SIG_free> signature(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
  const Owned<unsigned char, freeDER> ownedDer(der);
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  const bool ok = derLength > 0 && context &&
                  EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
                  EVP_DigestVerify(context.get(), der, std::size_t(derLength),
                                   asBytes(signingInput).data(), signingInput.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<Bytes> hkdf(ByteView salt, ByteView key, std::string_view label, ByteView context, std::size_t length) {
  Bytes info(label.begin(), label.end());
  info.push_back(0);
  info.insert(info.end(), context.begin(), context.end());
  const Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  const Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  auto octets = [](const char* name, ByteView b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(b.data()), b.size());
  };
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      octets(OSSL_KDF_PARAM_KEY, key), octets(OSSL_KDF_PARAM_SALT, salt), octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), length, params) != 1) return openSSLFailure("HKDF");
  return out;
}

}  // namespace

Result<std::string> verifyVapid(std::string_view header, std::string_view expectedAudience) {
  constexpr std::string_view kScheme = "vapid ";
  if (!header.starts_with(kScheme)) return fail("not a vapid authorization");
  std::optional<std::string_view> token, key;
  for (std::string_view rest = header.substr(kScheme.size()); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    if (item.starts_with("t=")) token = item.substr(2);
    else if (item.starts_with("k=")) key = item.substr(2);
    else return fail("unknown vapid parameter");
  }
  if (!token || !key) return fail("vapid authorization without t or k");

  const std::size_t dot1 = token->find('.');
  const std::size_t dot2 = token->rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return fail("JWT is not three parts");
  const auto head = unbase64url(token->substr(0, dot1));
  const auto claimsText = unbase64url(token->substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = unbase64url(token->substr(dot2 + 1));
  const auto publicKey = unbase64url(*key);
  if (!head || !claimsText || !signature || !publicKey) return fail("vapid authorization is not base64url");
  if (!verifyES256(*publicKey, token->substr(0, dot2), *signature)) return fail("JWT signature does not verify");

  boost::system::error_code ec;
  const auto headValue = boost::json::parse(asText(*head), ec);
  const auto* alg = ec || !headValue.is_object() ? nullptr : headValue.as_object().if_contains("alg");
  if (!alg || !alg->is_string() || alg->as_string() != "ES256") return fail("JWT is not ES256");
  const auto claims = boost::json::parse(asText(*claimsText), ec);
  if (ec || !claims.is_object()) return fail("JWT claims are not an object");
  const auto& c = claims.as_object();
  const auto* aud = c.if_contains("aud");
  const auto* exp = c.if_contains("exp");
  const auto* sub = c.if_contains("sub");
  if (!aud || !aud->is_string() || aud->as_string() != expectedAudience) return fail("JWT aud is not the audience");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!exp || !exp->is_int64() || exp->as_int64() <= now || exp->as_int64() > now + 24 * 3600) {
    return fail("JWT exp is not within the next 24 hours");
  }
  if (!sub || !sub->is_string() ||
      !(sub->as_string().starts_with("mailto:") || sub->as_string().starts_with("https:"))) {
    return fail("JWT sub is not a mailto: or https: contact");
  }
  return std::string(*key);
}

Result<Bytes> decryptPushPayload(ByteView body, ByteView receiverPrivateKey, ByteView receiverPublicKey,
                                 ByteView authSecret) {
  // Header: salt (16), record size (4, big-endian), key id length (1), key id.
  if (body.size() < 21 || body[20] != 65 || body.size() < 86 + 17) return fail("body too short or key id not 65 bytes");
  const ByteView salt = body.subspan(0, 16);
  const std::uint32_t recordSize = std::uint32_t(body[16]) << 24 | std::uint32_t(body[17]) << 16 |
                                   std::uint32_t(body[18]) << 8 | body[19];
  const ByteView senderPublicKey = body.subspan(21, 65);
  const ByteView record = body.subspan(86);
  if (record.size() > recordSize) return fail("more than one record");

  auto ours = p256Key(receiverPublicKey, receiverPrivateKey);
  if (!ours) return fail(ours.error());
  auto theirs = p256Key(senderPublicKey);
  if (!theirs) return fail(theirs.error());
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> derive(EVP_PKEY_CTX_new_from_pkey(nullptr, ours->get(), nullptr));
  Bytes shared(32);
  std::size_t sharedLength = shared.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), theirs->get()) != 1 ||
      EVP_PKEY_derive(derive.get(), shared.data(), &sharedLength) != 1) {
    return openSSLFailure("ECDH");
  }

  Bytes keys(receiverPublicKey.begin(), receiverPublicKey.end());
  keys.insert(keys.end(), senderPublicKey.begin(), senderPublicKey.end());
  auto ikm = hkdf(authSecret, shared, "WebPush: info", keys, 32);
  if (!ikm) return fail(ikm.error());
  auto cek = hkdf(salt, *ikm, "Content-Encoding: aes128gcm", {}, 16);
  auto nonce = hkdf(salt, *ikm, "Content-Encoding: nonce", {}, 12);
  if (!cek || !nonce) return fail("content key derivation failed");

  const ByteView ciphertext = record.first(record.size() - 16);
  Bytes tag(record.end() - 16, record.end());
  Bytes plain(ciphertext.size());
  int written = 0, last = 0;
  const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> aes(EVP_CIPHER_CTX_new());
  if (!aes || EVP_DecryptInit_ex(aes.get(), EVP_aes_128_gcm(), nullptr, cek->data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(aes.get(), plain.data(), &written, ciphertext.data(), int(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(aes.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(aes.get(), plain.data() + written, &last) != 1) {
    return openSSLFailure("AES-128-GCM: message does not authenticate");
  }
  // Padding is zeros after the delimiter; one record is the last, 0x02.
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  if (plain.empty() || plain.back() != 0x02) return fail("padding delimiter of the last record is not 0x02");
  plain.pop_back();
  return plain;
}

}  // namespace tarnwick::testing
