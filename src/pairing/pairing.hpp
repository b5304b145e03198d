// The pairing secret shared with the devices that may drive the agent: the
// legacy secret file, secrets held as text, the pairing URL, peer
// authentication with its replay cache, the client side of the
// authentication, and the legacy commands --show-pairing and --reset-pairing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "protocol/protocol.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Length of a usable pairing secret; callers of decodePairingSecret check it.
inline constexpr std::size_t kSecretSize = 32;

// Reason texts sent to a refused peer in "authFail".
inline constexpr std::string_view kReasonHMACNotBase64 = "hmac not base64";
inline constexpr std::string_view kReasonHMACMismatch = "hmac mismatch";
inline constexpr std::string_view kReasonNonceReplayed = "nonce replayed within drift window";
// Largest accepted difference between a peer's clock and ours, in seconds.
inline constexpr std::int64_t kMaxClockDrift = 30;

// The device id the attach client authenticates with.
inline constexpr std::string_view kAttachDeviceID = "tarnwick-attach";

// Wall-clock time in whole seconds since the Unix epoch; tests substitute
// their own.
using SecondsClock = std::function<std::int64_t()>;
std::int64_t unixSeconds();

// ---- Legacy secret file: "secret.bin" in the configuration folder.

std::filesystem::path secretFilePath();

// Reads the legacy secret file; when it is missing, unreadable or not 32
// bytes, writes 32 new random bytes to it (atomically, owner-only) first.
Result<Bytes> loadOrCreateSecret();

// Removes the legacy secret file; a missing file is a failure whose code
// is std::errc::no_such_file_or_directory.
Result<> deleteSecret();

// Bytes of base64 text in the first of these forms that decodes: standard
// padded, standard unpadded, URL-safe padded, URL-safe unpadded. Any length;
// the error "not base64" when no form decodes.
Result<Bytes> decodePairingSecret(std::string_view text);

// The machine's host name; "localhost" when the system gives none.
std::string hostname();

// URL-safe base64 without padding (32 bytes give 43 characters).
std::string base64URLEncode(ByteView data);

// "tarnwick://pair?host=H&port=P&secret=S", keys and values form-encoded.
std::string pairingURL(std::string_view host, std::int64_t port, ByteView secret);

// The address that the browser page's URL names: this machine's address on
// its local network (the one a route to the outside would leave from;
// nothing is sent), or the host name when there is none.
std::string lanAddress();

// The browser client page's URL (serve --web): "http://HOST:PORT/", where
// the page asks for the secret.
std::string webURL(std::string_view host, std::int64_t port);
// The same with the legacy secret for the page in its fragment:
// "http://HOST:PORT/#s=SECRET", the secret URL-safe base64 without padding.
// A browser never sends the fragment to the server.
std::string webURL(std::string_view host, std::int64_t port, ByteView secret);

// ---- Peer authentication.

// The replay cache: every admitted nonce with the timestamp its client
// claimed, and the MAC it was admitted with. Like all shared state it is
// touched only on the io thread, which is what makes one admission
// (pruning included) atomic. Entries are fixed-size digests, so a client's
// long nonce costs the cache nothing beyond one entry.
class authNonceCache {
 public:
  explicit authNonceCache(SecondsClock now = unixSeconds);

  // True when the nonce is newly admitted; false when it was admitted
  // before, when mac (if given) was admitted before, or when the cache is
  // full. Above half of maxEntries, entries older than window seconds (by
  // their claimed timestamp) are pruned first. The MAC check matters
  // because the signed text joins its parts with '|': device "a|b" with
  // nonce "c" and device "a" with nonce "b|c" sign the same text, so one
  // captured login would otherwise pass twice under two nonces.
  bool acceptOnce(std::string_view nonce, std::int64_t timestamp, ByteView mac = {});

  std::size_t size() const { return seen.size(); }
  // Forgets every nonce (benchmarks reuse one cache).
  void clear() {
    seen.clear();
    macs.clear();
  }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Entry {
    std::int64_t Timestamp;
    std::optional<Digest> MAC;
  };

  std::unordered_map<Digest, Entry, DigestHash> seen;  // by digest of the nonce
  std::unordered_set<Digest, DigestHash> macs;         // digests of the admitted MACs
  std::int64_t window = 60;
  std::int64_t maxEntries = 4096;
  SecondsClock now_;
};

// The process-wide replay cache.
extern authNonceCache nonceCache;

// "%s|%s|%d" of device id, nonce and timestamp: the text the HMAC covers.
std::string authMessage(std::string_view deviceID, std::string_view nonce, std::int64_t timestamp);

// HMAC-SHA256 of authMessage(...) keyed with the secret.
Bytes authHMAC(ByteView secret, std::string_view deviceID, std::string_view nonce,
               std::int64_t timestamp);

// Checks an "auth" request; the empty string means the peer is
// authenticated, anything else is the reason to send in "authFail".
// Uses the wall clock and nonceCache.
std::string verifyAuth(ByteView secret, std::string_view deviceID, std::string_view nonce,
                       std::int64_t timestamp, std::string_view hmac);
// The same with the clock and cache given (tests, benchmarks).
std::string verifyAuth(ByteView secret, std::string_view deviceID, std::string_view nonce,
                       std::int64_t timestamp, std::string_view hmac, const SecondsClock& now,
                       authNonceCache& cache);

// The client side: an "auth" payload for deviceID with a fresh nonce (16
// secure random bytes, padded standard base64) and the current time.
Result<AuthPayload> makeAuthPayload(ByteView secret, std::string_view deviceID);
// The same with the nonce and timestamp given.
AuthPayload makeAuthPayload(ByteView secret, std::string_view deviceID, std::string_view nonce,
                            std::int64_t timestamp);

// ---- Legacy commands. Both end the process with status 1 on failure.

// Prints the pairing URL for this machine and port, creating the secret
// file when needed; with drawQR, also its QR code when standard output is a
// terminal (see printPairingQR); with web, then the browser page's URL.
void runShowPairing(std::int64_t port, bool drawQR = true, bool web = false);
// Deletes the legacy secret file; a missing file counts as reset.
void runResetPairing();

}  // namespace tarnwick
