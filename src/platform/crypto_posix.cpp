#include "platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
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

Result<Bytes> secureRandom(std::size_t n) {
  Bytes out(n);
  // RAND_bytes takes an int count; larger requests go in pieces.
  for (std::size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, std::numeric_limits<int>::max()));
    if (RAND_bytes(out.data() + done, chunk) != 1) return fail(openSSLError("random source"));
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

}  // namespace tarnwick::platform
