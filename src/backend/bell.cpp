#include "backend/bell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/client.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

constexpr std::uint8_t kBEL = 0x07;
constexpr std::uint8_t kESC = 0x1B;
constexpr std::uint8_t kST = 0x9C;

std::shared_ptr<bellNotifier>& processNotifier() {
  static std::shared_ptr<bellNotifier> notifier;
  return notifier;
}

}  // namespace

BellScan scanBells(std::uint8_t state, ByteView chunk) noexcept {
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  std::size_t count = 0;
  while (p != end) {
    switch (state) {
      case kBellGround:
        // Most output is neither BEL nor ESC: skip it in one tight loop.
        while (p != end && *p != kBEL && *p != kESC) ++p;
        if (p == end) break;
        if (*p++ == kBEL) {
          ++count;
        } else {
          state = kBellEscape;
        }
        break;
      case kBellEscape:
        // Only the two 7-bit string introducers matter; any other byte
        // (a BEL or a second ESC included) ends the sequence unexamined.
        state = (*p == 'P' || *p == ']') ? kBellString : kBellGround;
        ++p;
        break;
      case kBellString:
        while (p != end && *p != kBEL && *p != kST && *p != kESC) ++p;
        if (p == end) break;
        state = *p++ == kESC ? kBellStringEsc : kBellGround;
        break;
      default:  // kBellStringEsc: whatever follows ends the string
        state = kBellGround;
        ++p;
        break;
    }
  }
  return BellScan{state, count};
}

bellNotifier::bellNotifier(AgentConfig cfg, std::shared_ptr<platform::HttpClient> httpClient, BackendClock clock)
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
  platform::HttpRequest request = jsonPost(std::move(url), std::move(body), cfg_.AgentToken);
  request.BodyLimit = 0;  // the reply's body is never read
  auto reply = co_await httpClient_->send(std::move(request));
  if (!reply) {
    if (reply.error().is(platform::invalidRequestURL())) co_return;  // cannot be built: dropped silently
    logger::print("[bell] push failed: " + reply.error().message());
    co_return;
  }
  if (reply->Status >= 400) logger::print("[bell] push HTTP " + std::to_string(reply->Status));
}

std::shared_ptr<bellNotifier> newBellNotifier(const AgentConfig& cfg, std::shared_ptr<platform::HttpClient> httpClient,
                                              BackendClock clock) {
  if (cfg.BackendURL.empty() || cfg.AgentToken.empty() || cfg.MachineID.empty()) return nullptr;
  if (!httpClient) httpClient = platform::newHttpClient(kPushRequestLimit);
  return std::make_shared<bellNotifier>(cfg, std::move(httpClient), std::move(clock));
}

void installBellNotifier(std::shared_ptr<bellNotifier> notifier) { processNotifier() = std::move(notifier); }

bellNotifier* currentBellNotifier() noexcept { return processNotifier().get(); }

}  // namespace tarnwick
