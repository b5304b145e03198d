// The relay: while the agent serves in backend mode it keeps one outgoing
// WebSocket connection to the backend's "/agent/ws", over which the backend
// carries a remote client's messages. That connection is served by the same
// handler as a direct client, with authentication always on. When it ends
// or cannot be made, the agent dials again after a growing, randomised
// delay, for as long as the process runs.
//
// A backend that carries one client per link and accepts several links per
// machine says how many in its answer to the handshake ("X-Tarnwick-Links").
// The agent then keeps one idle spare link beside the links in use: a link's
// first message from the backend means a client took it, and the next spare
// is dialled at once, up to that many links in all. A link in use that ends
// is not dialled again (the spare stands ready); the spare itself is
// redialled after the delays above. Without the header there is one link.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/clock.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "support/error.hpp"

namespace tarnwick {

// The loop's delays: the first retry waits kRelayFirstDelay, each quick
// failure doubles it up to kRelayLongestDelay, a refused token waits the
// longest delay, and a connection that lasted kRelayLongConnection starts
// over at the first delay. Every delay gets a random extra of up to half
// its length.
inline constexpr std::chrono::seconds kRelayFirstDelay{2};
inline constexpr std::chrono::seconds kRelayLongestDelay{60};
inline constexpr std::chrono::seconds kRelayLongConnection{60};
// Keep-alive of a relay connection: a ping every interval, whose pong must
// arrive within the limit, else the connection is closed with 1008.
inline constexpr std::chrono::seconds kRelayPingInterval{25};
inline constexpr std::chrono::seconds kRelayPongLimit{10};

// The answer header with the number of links the backend accepts per
// machine, and the most of them the agent will hold whatever it says.
inline constexpr std::string_view kRelayLinksHeader = "X-Tarnwick-Links";
inline constexpr std::size_t kRelayMostLinks = 64;
// A spare dialled at once (a client took the last one, or a link in use
// ended while all were in use) follows the previous dial by at least this
// much, so a backend that takes every link at once cannot make the agent
// dial without pause.
inline constexpr std::chrono::seconds kRelaySpareGap{1};

// The relay's own error codes.
enum class RelayErrc { AgentTokenRejected = 1 };
const std::error_category& relayCategory();
std::error_code make_error_code(RelayErrc code);

// The backend refused the agent token (handshake 401 or 403). Attempts wrap
// it; the loop finds it by identity (is()) or by its code, never by text.
const Error& errAgentTokenRejected();

// The relay URL of a base URL: normalised, "https://" -> "wss://" or else
// "http://" -> "ws://", then "/agent/ws".
std::string relayURL(std::string_view backendURL);

// The links a backend accepts per machine, from its "X-Tarnwick-Links"
// value: a whole number of at least 2 (more than kRelayMostLinks counts as
// that many); 1, one link and no spare, for anything else or no value.
std::size_t relayLinksOffered(std::string_view value);

// A whole number drawn uniformly from [0, bound); bound > 0.
using RandomSource = std::function<std::uint64_t(std::uint64_t bound)>;
// The process's non-cryptographic generator, seeded unpredictably once.
RandomSource processRandomSource();

struct RelayOptions {
  using Duration = std::chrono::steady_clock::duration;
  std::shared_ptr<net::HttpClient> Client;  // null: backendClient()
  BackendClock Clock = BackendClock::real();     // the loop's delays and elapsed times
  RandomSource Random;                           // null: processRandomSource()
  Duration PingInterval = kRelayPingInterval;
  Duration PongLimit = kRelayPongLimit;
  Duration FirstDelay = kRelayFirstDelay;
  Duration LongestDelay = kRelayLongestDelay;
  Duration SpareGap = kRelaySpareGap;
};

// What one attempt tells its caller while its link runs.
struct RelayLinkHooks {
  // Once the link is up, with the backend's offer (relayLinksOffered). When
  // set, it logs the connection instead of the attempt's own line.
  std::function<void(std::size_t offered)> OnConnected;
  // At the link's first message from the backend: a client has taken it.
  std::function<void()> OnTaken;
};

// One attempt: dials, serves the connection until it ends, and says why it
// ended (always an error). Once a connection was made: the agent's own
// reason when the agent ended it ("ping timeout", ...), else "connection
// closed".
boost::asio::awaitable<Error> connectAndServeRelay(const AgentConfig& cfg, const std::string& shell,
                                                   const RelayOptions& options = {}, RelayLinkHooks hooks = {});

// Attempts for ever, with the delays above and one log line per attempt
// (a test's clock may end it by returning false from a sleep; links in use
// then run on until they end). An attempt that throws counts as a failed
// one ("attempt failed: <what>"). With a backend that offers more links,
// each attempt runs as a task of its own, and the loop moves on to the next
// spare once a client has taken the link.
boost::asio::awaitable<void> relayLoop(AgentConfig cfg, std::string shell, RelayOptions options = {});

// Starts relayLoop on the io context and returns at once.
void startRelayLoop(const AgentConfig& cfg, const std::string& shell, RelayOptions options = {});

}  // namespace tarnwick

template <>
struct std::is_error_code_enum<tarnwick::RelayErrc> : std::true_type {};
