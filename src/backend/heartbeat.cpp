#include "backend/heartbeat.hpp"

#include <boost/asio/co_spawn.hpp>

#include "backend/client.hpp"
#include "pairing/pairing.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick {

asio::awaitable<int> runHeartbeat(const AgentConfig& cfg, net::HttpClient& client) {
  std::string body = "{\"hostHint\":";
  appendJsonString(body, hostname());
  body += "}";
  net::HttpRequest request =
      jsonPost(cfg.BackendURL + "/machines/" + cfg.MachineID + "/heartbeat", std::move(body), cfg.AgentToken);
  auto reply = co_await client.send(std::move(request));
  // The body (at most kReplyLimit bytes) was read and is thrown away.
  co_return reply ? reply->Status : 0;
}

asio::awaitable<int> runHeartbeat(const AgentConfig& cfg) { co_return co_await runHeartbeat(cfg, backendClient()); }

asio::awaitable<void> heartbeatLoop(AgentConfig cfg, HeartbeatOptions options) {
  net::HttpClient& client = options.Client ? *options.Client : backendClient();
  const BackendClock& clock = options.Clock;
  bool tokenRefused = false;
  auto afterBeat = [&tokenRefused](int status) {
    if (status == 401 || status == 403) {
      if (!tokenRefused) {
        logger::print("[heartbeat] token rejected (" + std::to_string(status) +
                      ") \u2014 run `tarnwick login` again");
      }
      tokenRefused = true;
    } else if (status == 200) {
      tokenRefused = false;
    }
  };

  // One beat and what follows from it. A fault of this program in it is
  // logged and costs that beat only; the next tick beats again.
  auto beat = [&]() -> asio::awaitable<void> {
    try {
      afterBeat(co_await runHeartbeat(cfg, client));
    } catch (...) {
      logger::print("[heartbeat] beat failed: " + exceptionText(std::current_exception()));
    }
  };

  co_await beat();
  // A ticker: ticks fall on fixed points after the first beat, whatever
  // each beat took (a beat lasts at most the client's 15 seconds).
  auto tick = clock.Now();
  for (;;) {
    tick += kHeartbeatInterval;
    auto now = clock.Now();
    while (tick <= now - kHeartbeatInterval) tick += kHeartbeatInterval;  // ticks missed while suspended
    if (!co_await clock.SleepUntil(tick)) co_return;
    co_await beat();
  }
}

void startHeartbeatLoop(const AgentConfig& cfg) {
  asio::co_spawn(ioContext(), heartbeatLoop(cfg), LogFailure("heartbeat"));
}

}  // namespace tarnwick
