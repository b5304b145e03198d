// The "serve" command: the agent itself, and the wiring of the listener,
// the connection handler and the backend link that it starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Chooses the pairing secret (the backend-issued one when the configuration
// holds it, otherwise the legacy secret file), prints the banner, starts the
// backend tasks in backend mode and serves WebSocket connections on
// 0.0.0.0:port (127.0.0.1:port when insecure) until the process ends; with
// web, plain requests for "/" get the browser client page. Every way it
// ends, ends the process with status 1 through a fatal log line.
// requireSealed: refuse clients that do not seal their sessions (also when
// agent.json says "requireSealed"). relayOnly (or "relayOnly" in the
// configuration) opens no listener at all: a logged-in agent is then
// reached through the backend's relay alone.
[[noreturn]] void runServe(std::int64_t port, bool insecure, std::string shell, bool web = false,
                           bool requireSealed = false, bool relayOnly = false);

// The banner's text, as written to standard error in one write.
struct BannerFacts {
  std::int64_t Port = 0;
  bool Insecure = false;
  bool RequireSealed = false;
  std::string SecretDescription;
  bool BackendMode = false;
  std::string MachineID;  // backend mode
  std::string PairURL;    // legacy mode
  std::string WebURL;     // with the browser page: its URL (with the secret in legacy mode only)
  bool RelayOnly = false; // no listener
};
std::string buildBanner(const BannerFacts& facts);

// The limits that keep unauthenticated and vanished peers from holding the
// agent's resources. Tests shorten them through the environment variable
// named by kServeLimitsVariable, e.g. "auth=2s,ping=500ms,pending=4"; it is
// not meant for users. "retry" shortens the relay's retry delays, "write"
// the time a plain HTTP answer may take to be written.
struct ServeLimits {
  // A connection that has not authenticated within this time is closed.
  std::chrono::milliseconds AuthLimit{30000};
  // A peer silent for this long is pinged, and dropped after as long again.
  std::chrono::milliseconds PingAfter{30000};
  // Unauthenticated connections at most; more are refused at once.
  std::size_t MaxPending = 64;
  // A plain HTTP answer not written within this time (its peer does not
  // read) closes its connection.
  std::chrono::milliseconds ResponseWriteLimit{10000};
  // The relay's longest retry delay (also its first, when shorter than
  // the usual first delay); unset: the relay's own delays.
  std::optional<std::chrono::milliseconds> RelayLongestDelay;
};
inline constexpr const char* kServeLimitsVariable = "TARNWICK_SERVE_LIMITS";
// Reads "key=value" pairs separated by commas over the defaults: auth, ping,
// retry and write take a positive whole number with the unit ms or s,
// pending a positive whole number.
Result<ServeLimits> parseServeLimits(std::string_view text);

}  // namespace tarnwick
