#include "hub/secrets.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "platform/crypto.hpp"
#include "support/base64.hpp"
#include "support/logger.hpp"

namespace tarnwick::hub {
namespace {

// Once per process; the static's initialisation is what makes it
// thread-safe, whatever the library version does on its own.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Without a working kernel random source no secret can be made at all, and
// one made from anything weaker must never be handed out.
Bytes randomBytes(std::size_t n) {
  auto bytes = platform::secureRandom(n);
  if (!bytes) logger::fatal(bytes.error().message());
  return std::move(*bytes);
}

std::string hex(ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// Interactive limits (2 passes over 64 MiB, tens of milliseconds): a login
// waits for the hash, and the store's few pool threads may hash at the same
// time, so the moderate (256 MiB) or sensitive (1 GiB) limits would cost a
// small server its memory under a burst of logins. Stored hashes carry
// their own limits, so raising these later keeps old hashes verifiable.
constexpr unsigned long long kPasswordOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kPasswordMemory = crypto_pwhash_MEMLIMIT_INTERACTIVE;

}  // namespace

std::string newToken() {
  return base64Encode(randomBytes(32), Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

std::string tokenHash(std::string_view token) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hex(digest);
}

bool sameHash(std::string_view a, std::string_view b) {
  return platform::constantTimeEqual(asBytes(a), asBytes(b));
}

Result<std::string> hashPassword(std::string_view password) {
  if (!sodiumReady()) return fail("hash password: libsodium did not start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), kPasswordOps, kPasswordMemory) != 0) {
    return fail("hash password: out of memory");
  }
  return std::string(out);
}

bool verifyPassword(std::string_view stored, std::string_view password) {
  // libsodium reads the stored text from a NUL-terminated buffer of
  // crypto_pwhash_STRBYTES.
  if (!sodiumReady() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  std::array<char, crypto_pwhash_STRBYTES> text{};
  std::copy(stored.begin(), stored.end(), text.begin());
  return crypto_pwhash_str_verify(text.data(), password.data(), password.size()) == 0;
}

std::string newUserCode() {
  // Bytes of 240 and above are dropped so each letter stays equally likely
  // (240 is the largest multiple of 20 that fits in a byte).
  constexpr std::uint8_t kLimit = 256 / kUserCodeAlphabet.size() * kUserCodeAlphabet.size();
  std::string code;
  while (code.size() < kUserCodeLength) {
    for (std::uint8_t b : randomBytes(kUserCodeLength)) {
      if (b >= kLimit || code.size() == kUserCodeLength) continue;
      code += kUserCodeAlphabet[b % kUserCodeAlphabet.size()];
    }
  }
  return code;
}

std::string formatUserCode(std::string_view code) {
  if (code.size() <= kUserCodeLength / 2) return std::string(code);
  return std::string(code.substr(0, kUserCodeLength / 2)) + "-" + std::string(code.substr(kUserCodeLength / 2));
}

std::optional<std::string> normalizeUserCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kUserCodeAlphabet.find(c) == std::string_view::npos || code.size() == kUserCodeLength) return std::nullopt;
    code += c;
  }
  if (code.size() != kUserCodeLength) return std::nullopt;
  return code;
}

std::string newMachineID() {
  Bytes b = randomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace tarnwick::hub
