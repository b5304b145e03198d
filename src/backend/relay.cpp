#include "backend/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <random>

#include "backend/client.hpp"
#include "pairing/pairing.hpp"
#include "server/connection.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

class RelayCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int code) const override {
    return code == static_cast<int>(RelayErrc::AgentTokenRejected) ? "agent token rejected" : "relay error";
  }
};

// Time allowed for the closing handshake after a ping went unanswered, and
// the reason that close gives.
constexpr std::chrono::seconds kPingTimeoutCloseLimit{5};
constexpr std::string_view kPingTimeout = "ping timeout";

// The keep-alive of one relay connection. stop() ends it at its next step;
// a ping in flight ends with the connection (the handler drops it).
struct KeepAlive {
  explicit KeepAlive(asio::any_io_executor executor) : ticker(std::move(executor)) {}
  asio::steady_timer ticker;
  bool stopped = false;
  void stop() {
    stopped = true;
    ticker.cancel();
  }
};

asio::awaitable<void> keepAlive(std::shared_ptr<KeepAlive> state, std::shared_ptr<WebSocketConnection> connection,
                                RelayOptions::Duration interval, RelayOptions::Duration pongLimit) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += interval;  // a ticker: pings fall on fixed points
    state->ticker.expires_at(next);
    co_await state->ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) co_return;
    auto answered = co_await connection->ping(pongLimit);
    if (state->stopped) co_return;
    if (!answered) {
      // The handler's pending read fails once the connection is closed, and
      // the reason is what the handler and the loop report.
      connection->setEndReason(kPingTimeout);
      co_await connection->close(kClosePolicyViolation, kPingTimeout, kPingTimeoutCloseLimit);
      connection->drop();
      co_return;
    }
  }
}

// The links of one relay loop, shared with the tasks that serve them.
struct RelayLinks {
  explicit RelayLinks(asio::any_io_executor executor) : wake(std::move(executor)) {}
  asio::steady_timer wake;  // never expires: cancelled to wake the loop
  std::size_t offered = 1;  // links the backend accepts, as its last answer said
  std::size_t inUse = 0;    // links carrying a client that run on by themselves

  void changed() { wake.cancel(); }
  // Waits for the next changed(); callers check their condition first.
  asio::awaitable<void> waitForChange() {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// One attempt, run as a task of its own.
struct RelayAttempt {
  BackendClock::Clock::time_point started;
  std::size_t offered = 1;  // what this link's backend answered
  bool taken = false;       // a client has taken the link
  bool handedOff = false;   // the loop moved on: the link's end is logged here
  bool ended = false;
  Error why;
};

// Runs one attempt and reports to the loop (the arguments are copies: a
// link in use may outlive the loop).
asio::awaitable<void> serveRelayLink(AgentConfig cfg, std::string shell, RelayOptions options,
                                     std::shared_ptr<RelayLinks> links, std::shared_ptr<RelayAttempt> attempt) {
  RelayLinkHooks hooks;
  hooks.OnConnected = [links, attempt, url = relayURL(cfg.BackendURL)](std::size_t offered) {
    attempt->offered = offered;
    links->offered = offered;
    if (links->inUse == 0) {
      logger::print("[relay] connected to " + url);
    } else {
      logger::print("[relay] spare link connected to " + url + " (" + std::to_string(links->inUse) + " in use)");
    }
  };
  hooks.OnTaken = [links, attempt] {
    attempt->taken = true;
    links->changed();
  };
  Error why;
  try {
    why = co_await connectAndServeRelay(cfg, shell, options, std::move(hooks));
  } catch (...) {
    // A fault of this program in one attempt ends that attempt only: it
    // is logged as the attempt's outcome and the next follows as usual.
    why = Error("attempt failed: " + exceptionText(std::current_exception()));
  }
  attempt->ended = true;
  if (attempt->handedOff) {
    --links->inUse;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(options.Clock.Now() - attempt->started);
    logger::print("[relay] link in use closed after " + formatDuration(elapsed) + ": " + why.message());
  }
  attempt->why = std::move(why);
  links->changed();
}

}  // namespace

const std::error_category& relayCategory() {
  static const RelayCategory category;
  return category;
}

std::error_code make_error_code(RelayErrc code) { return {static_cast<int>(code), relayCategory()}; }

const Error& errAgentTokenRejected() {
  static const Error error = Error::sentinel("agent token rejected \u2014 run `tarnwick login` again",
                                             make_error_code(RelayErrc::AgentTokenRejected));
  return error;
}

std::string relayURL(std::string_view backendURL) {
  return webSocketBaseURL(normalizeBackendURL(backendURL)) + "/agent/ws";
}

std::size_t relayLinksOffered(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return 1;
  value = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
  std::size_t links = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 1;
    links = std::min<std::size_t>(links * 10 + static_cast<std::size_t>(c - '0'), kRelayMostLinks + 1);
  }
  return links < 2 ? 1 : std::min(links, kRelayMostLinks);
}

RandomSource processRandomSource() {
  struct Generator {
    std::mutex mu;
    std::mt19937_64 engine{[] {
      std::random_device device;
      std::seed_seq seed{device(), device(), device(), device()};
      return std::mt19937_64(seed);
    }()};
  };
  static Generator generator;
  return [](std::uint64_t bound) -> std::uint64_t {
    std::lock_guard lock(generator.mu);
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator.engine);
  };
}

asio::awaitable<Error> connectAndServeRelay(const AgentConfig& cfg, const std::string& shell,
                                            const RelayOptions& options, RelayLinkHooks hooks) {
  auto secret = decodePairingSecret(cfg.PairingSecret);
  if (!secret) co_return secret.error().wrap("pairing secret");
  if (secret->size() != kSecretSize) co_return Error("pairing secret has wrong length");

  const std::string url = relayURL(cfg.BackendURL);
  net::HeaderList headers = {
      {"Authorization", "Bearer " + cfg.AgentToken},
      {"X-Machine-ID", cfg.MachineID},
  };
  net::HttpClient& client = options.Client ? *options.Client : backendClient();
  auto dialled = co_await client.dialWebSocket(url, std::move(headers));
  if (!dialled.Connection) {
    if (dialled.HTTPStatus == 401 || dialled.HTTPStatus == 403) {
      co_return errAgentTokenRejected().wrap("dial " + std::to_string(dialled.HTTPStatus));
    }
    co_return dialled.Connection.error().wrap("dial");
  }
  std::shared_ptr<WebSocketConnection> connection = std::move(*dialled.Connection);
  connection->setReadLimit(kMaxMessageBytes);
  if (hooks.OnConnected) {
    hooks.OnConnected(relayLinksOffered(dialled.header(kRelayLinksHeader).value_or("")));
  } else {
    logger::print("[relay] connected to " + url);
  }

  auto state = std::make_shared<KeepAlive>(ioContext().get_executor());
  asio::co_spawn(ioContext(), keepAlive(state, connection, options.PingInterval, options.PongLimit),
                 LogFailure("relay keep-alive"));
  // The keep-alive ends with the connection, also when serving it throws.
  struct StopKeepAlive {
    KeepAlive& state;
    ~StopKeepAlive() { state.stop(); }
  } stopKeepAlive{*state};

  ConnectionOptions served;
  // The relay waits, unauthenticated, for as long as no remote client comes
  // through the backend; only that client's messages count, so there is no
  // deadline for authenticating on this connection.
  served.AuthLimit = WebSocketConnection::Duration::max();
  served.OnFirstMessage = std::move(hooks.OnTaken);
  co_await handleConnection(connection, *secret, false, shell, std::move(served));
  // When the agent ended the connection (a ping timeout, an oversized
  // message), that is why it ended, not the cancellation it caused.
  if (!connection->endReason().empty()) co_return Error(connection->endReason());
  co_return Error("connection closed");
}

asio::awaitable<void> relayLoop(AgentConfig cfg, std::string shell, RelayOptions options) {
  const BackendClock& clock = options.Clock;
  RandomSource random = options.Random ? options.Random : processRandomSource();
  using Duration = RelayOptions::Duration;
  Duration backoff = options.FirstDelay;
  const auto executor = co_await asio::this_coro::executor;
  auto links = std::make_shared<RelayLinks>(executor);
  BackendClock::Clock::time_point lastDial{};
  bool spareNow = false;  // a client took the last link: the next one is dialled at once
  for (;;) {
    if (spareNow) {
      if (links->inUse >= links->offered) {
        logger::print("[relay] all " + std::to_string(links->offered) +
                      " links in use; the next is dialled when one ends");
        while (links->inUse >= links->offered) co_await links->waitForChange();
      }
      if (const auto earliest = lastDial + options.SpareGap; clock.Now() < earliest) {
        const bool goOn = co_await clock.SleepUntil(earliest);
        if (!goOn) co_return;
      }
    }
    auto attempt = std::make_shared<RelayAttempt>();
    attempt->started = lastDial = clock.Now();
    asio::co_spawn(ioContext(), serveRelayLink(cfg, shell, options, links, attempt), LogFailure("relay"));
    while (!attempt->ended && !(attempt->taken && attempt->offered >= 2)) co_await links->waitForChange();
    if (!attempt->ended) {
      // A client has the link and the backend takes more: the link runs on
      // by itself, and a link a client took counts as a good connection.
      attempt->handedOff = true;
      ++links->inUse;
      backoff = options.FirstDelay;
      spareNow = true;
      continue;
    }
    spareNow = false;
    const Error why = attempt->why;
    const Duration elapsed = clock.Now() - attempt->started;

    Duration delay;
    if (why.is(errAgentTokenRejected())) {
      delay = options.LongestDelay;
      logger::print("[relay] " + errAgentTokenRejected().message() + " \u2014 retrying every " +
                    formatDuration(delay) + " until re-paired");
    } else {
      delay = elapsed >= kRelayLongConnection ? options.FirstDelay : backoff;
      logger::print("[relay] disconnected after " +
                    formatDuration(std::chrono::duration_cast<std::chrono::seconds>(elapsed)) + ": " +
                    why.message() + " (retry in " + formatDuration(delay) + ")");
    }
    Duration extra{0};
    if (auto half = static_cast<std::uint64_t>(std::chrono::nanoseconds(delay).count() / 2); half > 0) {
      extra = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(random(half)));
    }
    if (!co_await clock.SleepUntil(clock.Now() + delay + extra)) co_return;
    backoff = std::min<Duration>(2 * delay, options.LongestDelay);
  }
}

void startRelayLoop(const AgentConfig& cfg, const std::string& shell, RelayOptions options) {
  asio::co_spawn(ioContext(), relayLoop(cfg, shell, std::move(options)), LogFailure("relay"));
}

}  // namespace tarnwick
