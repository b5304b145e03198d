#include "backend/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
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
                                            const RelayOptions& options) {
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
  logger::print("[relay] connected to " + url);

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
  for (;;) {
    const auto started = clock.Now();
    Error why;
    try {
      why = co_await connectAndServeRelay(cfg, shell, options);
    } catch (...) {
      // A fault of this program in one attempt ends that attempt only: it
      // is logged as the attempt's outcome and the next follows as usual.
      why = Error("attempt failed: " + exceptionText(std::current_exception()));
    }
    const Duration elapsed = clock.Now() - started;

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
