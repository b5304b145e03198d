#include "backend/bell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/client.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick {

bellNotifier::bellNotifier(AgentConfig cfg, std::shared_ptr<net::HttpClient> httpClient, BackendClock clock)
    : cfg_(std::move(cfg)), httpClient_(std::move(httpClient)), clock_(std::move(clock)) {}

void bellNotifier::trigger(std::string_view name) {
  const auto now = clock_.Now();
  auto it = lastSent_.find(name);
  if (it != lastSent_.end()) {
    // The monotonic clock: a wall-clock step cannot silence or flood pushes.
    if (now - it->second < kBellQuietPeriod) return;
    it->second = now;
  } else {
    lastSent_.emplace(std::string(name), now);
  }
  // The read loop never waits for the network.
  asio::co_spawn(ioContext(), [self = shared_from_this(), name = std::string(name)]() -> asio::awaitable<void> {
    co_await self->send(name);
  }, asio::detached);
}

asio::awaitable<void> bellNotifier::send(std::string name) {
  std::string body = "{\"machineId\":";
  appendJsonString(body, cfg_.MachineID);
  body += ",\"sessionName\":";
  appendJsonString(body, name);
  body += "}";
  std::string url = normalizeBackendURL(cfg_.BackendURL) + "/notifications/push";
  net::HttpRequest request = jsonPost(std::move(url), std::move(body), cfg_.AgentToken);
  request.BodyLimit = 0;  // the reply's body is never read
  auto reply = co_await httpClient_->send(std::move(request));
  if (!reply) {
    if (reply.error().is(net::invalidRequestURL())) co_return;  // cannot be built: dropped silently
    logger::print("[bell] push failed: " + reply.error().message());
    co_return;
  }
  if (reply->Status >= 400) logger::print("[bell] push HTTP " + std::to_string(reply->Status));
}

std::shared_ptr<bellNotifier> newBellNotifier(const AgentConfig& cfg, std::shared_ptr<net::HttpClient> httpClient,
                                              BackendClock clock) {
  if (cfg.BackendURL.empty() || cfg.AgentToken.empty() || cfg.MachineID.empty()) return nullptr;
  if (!httpClient) httpClient = net::newHttpClient(kPushRequestLimit);
  return std::make_shared<bellNotifier>(cfg, std::move(httpClient), std::move(clock));
}

}  // namespace tarnwick
