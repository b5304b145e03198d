#include "platform/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <sys/random.h>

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

}  // namespace tarnwick::platform
