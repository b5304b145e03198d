#include "pairing/pairing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "config/config.hpp"
#include "pairing/qr.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/private_files.hpp"
#include "platform/atomic_file.hpp"
#include "support/base64.hpp"
#include "support/output.hpp"
#include "support/process_exit.hpp"

namespace tarnwick {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A fixed-size stand-in for a replay cache key: HMAC-SHA256 of the text
// under a fixed key naming its kind (collision resistant like SHA-256, and
// the one primitive authentication needs anyway).
std::optional<std::array<std::uint8_t, 32>> cacheDigest(std::string_view kind, ByteView text) {
  const auto mac = platform::hmacSHA256(asBytes(kind), text);
  if (!mac || mac->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> digest;
  std::memcpy(digest.data(), mac->data(), digest.size());
  return digest;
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
  // Whoever can change the folder or the file could plant a secret of
  // their own; refuse to use either then.
  if (auto safe = platform::checkPrivateFolder(path.parent_path()); !safe) return fail(safe.error());
  // At most one byte past a secret: a longer file is not a secret, however
  // long it is. Only a missing file or one of another size is replaced; a
  // file that cannot be read is an error, so a passing fault (a permission,
  // a locked file) never costs the paired devices their secret.
  auto existing = platform::readPrivateFile(path, kSecretSize + 1);
  if (!existing) return fail(existing.error());
  if (*existing && (*existing)->size() == kSecretSize) {
    (void)platform::restrictPathToOwner(path);
    const std::string& text = **existing;
    return Bytes(text.begin(), text.end());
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

std::size_t authNonceCache::DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool authNonceCache::acceptOnce(std::string_view nonce, std::int64_t timestamp, ByteView mac) {
  const std::int64_t now = now_();
  if (static_cast<std::int64_t>(seen.size()) > maxEntries / 2) {
    // Saturating, so that a clock near the bottom of the range cannot wrap.
    const std::int64_t oldest =
        now < std::numeric_limits<std::int64_t>::min() + window ? std::numeric_limits<std::int64_t>::min()
                                                                : now - window;
    std::erase_if(seen, [&](const auto& entry) {
      if (entry.second.Timestamp >= oldest) return false;
      if (entry.second.MAC) macs.erase(*entry.second.MAC);
      return true;
    });
  }
  // Keyed digests: a nonce and a MAC never share a key, and a failed
  // computation admits nothing.
  const auto nonceKey = cacheDigest("nonce", asBytes(nonce));
  if (!nonceKey || seen.contains(*nonceKey)) return false;
  std::optional<Digest> macKey;
  if (!mac.empty()) {
    macKey = cacheDigest("mac", mac);
    if (!macKey || macs.contains(*macKey)) return false;
  }
  if (static_cast<std::int64_t>(seen.size()) >= maxEntries) return false;
  seen.emplace(*nonceKey, Entry{timestamp, macKey});
  if (macKey) macs.insert(*macKey);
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
  if (!cache.acceptOnce(nonce, timestamp, *given)) return std::string(kReasonNonceReplayed);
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
                     base64Encode(authHMAC(secret, deviceID, nonce, timestamp)), std::nullopt};
}

Result<AuthPayload> makeAuthPayload(ByteView secret, std::string_view deviceID) {
  auto nonce = platform::secureRandom(16);
  if (!nonce) return fail(nonce.error());
  return makeAuthPayload(secret, deviceID, base64Encode(*nonce), unixSeconds());
}

// ---- The browser page's URL.

std::string lanAddress() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code ec;
  // Connecting a datagram socket only chooses the route, and with it the
  // local address; no packet leaves. 192.0.2.1 is a documentation address,
  // reached through the default route like any outside one.
  socket.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
  if (!ec) {
    auto local = socket.local_endpoint(ec);
    if (!ec && !local.address().is_unspecified() && !local.address().is_loopback()) {
      return local.address().to_string();
    }
  }
  return hostname();
}

std::string webURL(std::string_view host, std::int64_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

std::string webURL(std::string_view host, std::int64_t port, ByteView secret) {
  return webURL(host, port) + "#s=" + base64URLEncode(secret);
}

// ---- Legacy commands.

void runShowPairing(std::int64_t port, bool drawQR, bool web) {
  auto secret = loadOrCreateSecret();
  if (!secret) {
    writeText(stderr, "secret: " + secret.error().message() + "\n");
    exitProcess(1);
  }
  const std::string url = pairingURL(hostname(), port, *secret);
  writeText(stdout, url + "\n");
  printPairingQR(stdout, url, drawQR);
  if (web) writeText(stdout, webURL(lanAddress(), port, *secret) + "\n");
}

void runResetPairing() {
  if (auto removed = deleteSecret(); !removed && !removed.error().is(std::errc::no_such_file_or_directory)) {
    writeText(stderr, "delete: " + removed.error().message() + "\n");
    exitProcess(1);
  }
  writeText(stdout, "pairing secret reset\n");
}

}  // namespace tarnwick
