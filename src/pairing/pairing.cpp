#include "pairing/pairing.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "config/config.hpp"
#include "pairing/qr.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "support/atomic_file.hpp"
#include "support/base64.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Legacy secret file.

// Beside the configuration file, in the same folder.
fs::path secretFilePath() { return configFolder() / "secret.bin"; }

Result<Bytes> loadOrCreateSecret() {
  const fs::path path = secretFilePath();
  {
    // Reads at most one byte past a secret: a longer file is not a secret,
    // however long it is.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      Bytes bytes(kSecretSize + 1);
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!in.bad() && in.gcount() == static_cast<std::streamsize>(kSecretSize)) {
        bytes.resize(kSecretSize);
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        ignored);
        return bytes;
      }
    }
  }
  auto secret = platform::secureRandom(kSecretSize);
  if (!secret) return secret;
  if (auto written = writeFileAtomic(path, asText(*secret), ".secret-*"); !written) {
    return fail(written.error());
  }
  return secret;
}

Result<> deleteSecret() { return platform::removeFile(secretFilePath()); }

// ---- Secrets as text, host name, pairing URL.

Result<Bytes> decodePairingSecret(std::string_view text) {
  using enum Base64Alphabet;
  using enum Base64Padding;
  for (const auto& [alphabet, padding] :
       {std::pair{Standard, Padded}, {Standard, Unpadded}, {URLSafe, Padded}, {URLSafe, Unpadded}}) {
    if (auto bytes = base64Decode(text, alphabet, padding)) return std::move(*bytes);
  }
  return fail("not base64");
}

std::string hostname() {
  auto name = platform::systemHostName();
  if (!name || name->empty()) return "localhost";
  return std::move(*name);
}

std::string base64URLEncode(ByteView data) {
  return base64Encode(data, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
}

std::string pairingURL(std::string_view host, std::int64_t port, ByteView secret) {
  // Form encoding: letters, digits and "-_.~" as they are, space as "+",
  // every other byte as %XX with upper-case hex digits.
  const boost::urls::encoding_opts form(/*space_as_plus=*/true, /*lower_case=*/false);
  const auto escape = [&](std::string_view s) {
    return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), boost::urls::unreserved_chars,
                               form);
  };
  std::string url = "tarnwick://pair?host=";
  url += escape(host);
  url += "&port=";
  url += std::to_string(port);
  url += "&secret=";
  url += escape(base64URLEncode(secret));
  return url;
}

// ---- Peer authentication.

authNonceCache nonceCache;

authNonceCache::authNonceCache(SecondsClock now) : now_(std::move(now)) { seen.reserve(64); }

bool authNonceCache::acceptOnce(std::string_view nonce, std::int64_t timestamp) {
  const std::int64_t now = now_();
  if (static_cast<std::int64_t>(seen.size()) > maxEntries / 2) {
    // Saturating, so that a clock near the bottom of the range cannot wrap.
    const std::int64_t oldest =
        now < std::numeric_limits<std::int64_t>::min() + window ? std::numeric_limits<std::int64_t>::min()
                                                                : now - window;
    std::erase_if(seen, [&](const auto& entry) { return entry.second < oldest; });
  }
  if (seen.contains(std::string(nonce))) return false;
  if (static_cast<std::int64_t>(seen.size()) >= maxEntries) return false;
  seen.emplace(nonce, timestamp);
  return true;
}

std::string authMessage(std::string_view deviceID, std::string_view nonce, std::int64_t timestamp) {
  std::string message;
  message.reserve(deviceID.size() + nonce.size() + 22);
  message += deviceID;
  message += '|';
  message += nonce;
  message += '|';
  message += std::to_string(timestamp);
  return message;
}

Bytes authHMAC(ByteView secret, std::string_view deviceID, std::string_view nonce, std::int64_t timestamp) {
  return platform::hmacSHA256(secret, asBytes(authMessage(deviceID, nonce, timestamp))).value_or(Bytes{});
}

std::string verifyAuth(ByteView secret, std::string_view deviceID, std::string_view nonce,
                       std::int64_t timestamp, std::string_view hmac, const SecondsClock& now,
                       authNonceCache& cache) {
  const auto expected = platform::hmacSHA256(secret, asBytes(authMessage(deviceID, nonce, timestamp)));
  const auto given = base64Decode(hmac, Base64Alphabet::Standard, Base64Padding::Padded);
  if (!given) return std::string(kReasonHMACNotBase64);
  // Equal lengths are compared in constant time; a failed computation
  // matches nothing.
  if (!expected || !platform::constantTimeEqual(*given, *expected)) {
    return std::string(kReasonHMACMismatch);
  }
  // The exact absolute difference, computed without signed overflow for
  // any pair of 64-bit values.
  const std::int64_t current = now();
  const auto ucur = static_cast<std::uint64_t>(current);
  const auto uts = static_cast<std::uint64_t>(timestamp);
  const std::uint64_t drift = current >= timestamp ? ucur - uts : uts - ucur;
  if (drift > static_cast<std::uint64_t>(kMaxClockDrift)) {
    return "timestamp drift " + std::to_string(drift) + "s exceeds 30s";
  }
  if (!cache.acceptOnce(nonce, timestamp)) return std::string(kReasonNonceReplayed);
  return {};
}

std::string verifyAuth(ByteView secret, std::string_view deviceID, std::string_view nonce,
                       std::int64_t timestamp, std::string_view hmac) {
  static const SecondsClock wallClock = unixSeconds;
  return verifyAuth(secret, deviceID, nonce, timestamp, hmac, wallClock, nonceCache);
}

AuthPayload makeAuthPayload(ByteView secret, std::string_view deviceID, std::string_view nonce,
                            std::int64_t timestamp) {
  return AuthPayload{std::string(deviceID), std::string(nonce), timestamp,
                     base64Encode(authHMAC(secret, deviceID, nonce, timestamp))};
}

Result<AuthPayload> makeAuthPayload(ByteView secret, std::string_view deviceID) {
  auto nonce = platform::secureRandom(16);
  if (!nonce) return fail(nonce.error());
  return makeAuthPayload(secret, deviceID, base64Encode(*nonce), unixSeconds());
}

// ---- Legacy commands.

void runShowPairing(std::int64_t port, bool drawQR) {
  auto secret = loadOrCreateSecret();
  if (!secret) {
    writeTo(stderr, "secret: " + secret.error().message() + "\n");
    std::exit(1);
  }
  const std::string url = pairingURL(hostname(), port, *secret);
  writeTo(stdout, url + "\n");
  printPairingQR(stdout, url, drawQR);
}

void runResetPairing() {
  if (auto removed = deleteSecret(); !removed && !removed.error().is(std::errc::no_such_file_or_directory)) {
    writeTo(stderr, "delete: " + removed.error().message() + "\n");
    std::exit(1);
  }
  writeTo(stdout, "pairing secret reset\n");
}

}  // namespace tarnwick
