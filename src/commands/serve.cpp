#include "commands/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>

#include "backend/bell.hpp"
#include "backend/heartbeat.hpp"
#include "backend/relay.hpp"
#include "config/config.hpp"
#include "pairing/pairing.hpp"
#include "pairing/qr.hpp"
#include "platform/host.hpp"
#include "platform/limits.hpp"
#include "platform/private_files.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

// The language runtime the agent is built on, shown in the banner.
constexpr std::string_view kRuntimeTag = "c++23";

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The backend tasks, started in this order in backend mode only:
//  1. the bell notifier: installed as the process-wide notifier when
//     BackendURL, AgentToken and MachineID are all non-empty (otherwise
//     none is installed), before any session can start;
//  2. the heartbeat loop, given the configuration;
//  3. the relay loop, given the configuration and the shell setting; each
//     relay connection is served by handleConnection with insecure false.
// Each starts its own task and returns at once.
void startBackendTasks(const AgentConfig& config, const std::string& shell, const ServeLimits& limits) {
  installBellNotifier(newBellNotifier(config));
  startHeartbeatLoop(config);
  RelayOptions relay;
  if (limits.RelayLongestDelay) {
    relay.LongestDelay = *limits.RelayLongestDelay;
    relay.FirstDelay = std::min<RelayOptions::Duration>(relay.FirstDelay, relay.LongestDelay);
  }
  startRelayLoop(config, shell, std::move(relay));
}

// Runs the io context for as long as it has work.
void runServing() {
  for (;;) {
    try {
      ioContext().run();
      break;
    } catch (const std::exception& e) {
      // A handler that threw must not take every other connection with it.
      logger::print(std::string("internal error: ") + e.what());
    }
  }
}

}  // namespace

Result<ServeLimits> parseServeLimits(std::string_view text) {
  ServeLimits limits;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0) return std::nullopt;
    return value;
  };
  auto duration = [&](std::string_view value) -> std::optional<std::chrono::milliseconds> {
    if (value.ends_with("ms")) {
      auto n = number(value.substr(0, value.size() - 2));
      if (n) return std::chrono::milliseconds(*n);
    } else if (value.ends_with("s")) {
      auto n = number(value.substr(0, value.size() - 1));
      if (n) return std::chrono::seconds(*n);
    }
    return std::nullopt;
  };
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    bool ok = false;
    if (key == "auth") {
      auto d = duration(value);
      if ((ok = d.has_value())) limits.AuthLimit = *d;
    } else if (key == "ping") {
      auto d = duration(value);
      if ((ok = d.has_value())) limits.PingAfter = *d;
    } else if (key == "retry") {
      auto d = duration(value);
      if ((ok = d.has_value())) limits.RelayLongestDelay = *d;
    } else if (key == "write") {
      auto d = duration(value);
      if ((ok = d.has_value())) limits.ResponseWriteLimit = *d;
    } else if (key == "pending") {
      auto n = number(value);
      if ((ok = n.has_value())) limits.MaxPending = static_cast<std::size_t>(*n);
    }
    if (!ok) return fail("invalid setting " + quote(item));
  }
  return limits;
}

std::string buildBanner(const BannerFacts& facts) {
  const std::string_view line = "\u2500";
  std::string text = "\n";
  text += "\u250c\u2500 tarnwick-agent (" + std::string(kRuntimeTag) + "/" + std::string(platform::osName()) +
          ") " + repeat(line, 34) + "\n";
  if (facts.RelayOnly) {
    text += "\u2502 listening: no port (relay only)\n";
  } else {
    text += std::string("\u2502 listening on ws://") + (facts.Insecure ? "127.0.0.1" : "0.0.0.0") + ":" +
            std::to_string(facts.Port) + "/\n";
  }
  std::string auth = "required";
  if (facts.Insecure) auth = facts.RequireSealed ? "required (--insecure has no effect: sealing is required)" : "DISABLED (--insecure)";
  text += "\u2502 auth: " + auth + "\n";
  text += std::string("\u2502 sealing: ") +
          (facts.RequireSealed ? "required (clients that do not seal are refused)"
                               : "offered (clients that do not seal are served in clear)") +
          "\n";
  text += "\u2502 secret: " + facts.SecretDescription + "\n";
  if (facts.BackendMode) {
    text += "\u2502 machine id: " + facts.MachineID + "\n";
    text += "\u2502 relay: connecting to backend (used for cellular reach)\n";
  } else {
    text += "\u2502 pair URL: " + facts.PairURL + "\n";
  }
  if (!facts.WebURL.empty()) text += "\u2502 web URL: " + facts.WebURL + "\n";
  text += "\u2514" + repeat(line, 62) + "\n";
  text += "\n";
  return text;
}

void runServe(std::int64_t port, bool insecure, std::string shell, bool web, bool requireSealed, bool relayOnly) {
  platform::raiseOpenFileLimit();
  configureAllocator();

  ServeLimits limits;
  if (const char* text = std::getenv(kServeLimitsVariable)) {
    auto parsed = parseServeLimits(text);
    if (!parsed) logger::fatal(std::string(kServeLimitsVariable) + ": " + parsed.error().message());
    limits = *parsed;
  }

  std::optional<AgentConfig> config;
  auto loaded = loadConfig();
  // A configuration that someone else could have written (its backend, its
  // secret) is neither used nor quietly passed over for the legacy secret:
  // the message says what to fix. Any other load failure means legacy mode.
  if (!loaded && loaded.error().code() == platform::PrivateFileErrc::NotPrivate) {
    logger::fatal("config: " + loaded.error().message());
  }
  // Wanted in either mode, so read from whatever configuration there is.
  if (loaded && loaded->RequireSealed) requireSealed = true;
  setSealingRequired(requireSealed);
  if (loaded && !loaded->PairingSecret.empty()) config = std::move(*loaded);

  if (config && config->RelayOnly) relayOnly = true;
  // Without a backend, nothing but the listener could reach this agent.
  if (relayOnly && !config) logger::fatal("relay only: this machine is not logged in (run 'tarnwick login')");
  if (relayOnly && web) logger::fatal("relay only: the browser page needs the listener (-web)");

  // Fixed at start and only read afterwards; lives as long as the process.
  static Bytes secret;
  BannerFacts facts;
  facts.Port = port;
  facts.RelayOnly = relayOnly;
  facts.Insecure = insecure;
  facts.RequireSealed = requireSealed;
  if (!config) {
    auto legacy = loadOrCreateSecret();
    if (!legacy) logger::fatal("secret: " + legacy.error().message());
    secret = std::move(*legacy);
    facts.SecretDescription = "self-generated (peer-to-peer)";
    facts.PairURL = pairingURL(hostname(), port, secret);
  } else {
    auto issued = decodePairingSecret(config->PairingSecret);
    if (!issued || issued->size() != kSecretSize) logger::fatal("config has malformed pairingSecret");
    secret = std::move(*issued);
    facts.SecretDescription = "backend-issued (machine " + quote(config->MachineName) + ")";
    facts.BackendMode = true;
    facts.MachineID = config->MachineID;
  }

  // The backend-issued secret is never printed: in backend mode the page
  // asks for it.
  if (web) facts.WebURL = facts.BackendMode ? webURL(lanAddress(), port) : webURL(lanAddress(), port, secret);
  std::string banner = buildBanner(facts);
  writeText(stderr, banner);
  // Backend mode has no pairing URL, so nothing to draw.
  if (!facts.BackendMode) printPairingQR(stderr, facts.PairURL);

  if (config) startBackendTasks(*config, shell, limits);
  if (relayOnly) {
    runServing();
    logger::fatal("the agent stopped");
  }

  // With authentication off anyone who reaches the port gets a shell, so the
  // port is only reachable from this machine.
  auto acceptor = listenTCP(port, insecure);
  if (!acceptor) logger::fatal(acceptor.error().message());

  ListenerOptions options;
  // With authentication off, only clients that are not browser pages may
  // connect (see ListenerOptions).
  options.RefuseBrowserOrigins = insecure;
  options.ServeWebPage = web;
  options.MaxPending = limits.MaxPending;
  options.PingAfter = limits.PingAfter;
  options.ResponseWriteLimit = limits.ResponseWriteLimit;
  WebSocketHandler handler = [insecure, shell, limits](std::shared_ptr<WebSocketConnection> connection,
                                                       std::function<void()> authenticated) {
    ConnectionOptions connectionOptions;
    connectionOptions.AuthLimit = limits.AuthLimit;
    connectionOptions.OnAuthenticated = std::move(authenticated);
    return handleConnection(std::move(connection), secret, insecure, shell, std::move(connectionOptions));
  };
  asio::co_spawn(
      ioContext(), serveHTTP(*acceptor, options, std::move(handler)),
      [](std::exception_ptr failure, Error error) {
        if (failure) logger::fatal("listener failed");
        logger::fatal(error.message());
      });
  runServing();
  logger::fatal("listener stopped");
}

}  // namespace tarnwick
