// Bell notifications: the scanner that finds terminal bells in a session's
// output, and the notifier that turns them into push requests to the
// backend, at most one per session name every 30 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/clock.hpp"
#include "config/config.hpp"
#include "platform/http_client.hpp"
#include "support/bytes.hpp"

namespace tarnwick {

// Scanner states, carried from one chunk to the next.
inline constexpr std::uint8_t kBellGround = 0;     // ordinary output
inline constexpr std::uint8_t kBellEscape = 1;     // ESC seen in ground
inline constexpr std::uint8_t kBellString = 2;     // inside ESC P ... or ESC ] ...
inline constexpr std::uint8_t kBellStringEsc = 3;  // ESC seen inside such a string

struct BellScan {
  std::uint8_t State = kBellGround;
  std::size_t Count = 0;  // bells found in the chunk
};

// One pass over a chunk from the given state: BEL in ground output counts;
// a BEL that ends a device-control or operating-system-command string
// (opened by ESC P or ESC ]) does not, nor does a BEL right after ESC.
BellScan scanBells(std::uint8_t state, ByteView chunk) noexcept;

// A bell admitted for a name starts the next quiet period for that name.
inline constexpr std::chrono::seconds kBellQuietPeriod{30};

class bellNotifier : public std::enable_shared_from_this<bellNotifier> {
 public:
  bellNotifier(AgentConfig cfg, std::shared_ptr<platform::HttpClient> httpClient, BackendClock clock);

  // Applies the per-name rate limit and, when the bell passes, starts a push
  // on a task of its own; returns at once. Runs on the io thread.
  void trigger(std::string_view name);

  // One push request for name; logs its failure. Never throws.
  boost::asio::awaitable<void> send(std::string name);

 private:
  const AgentConfig cfg_;
  std::shared_ptr<platform::HttpClient> httpClient_;
  BackendClock clock_;
  // When the last push for each name was let through; never shrinks. Only
  // touched on the io thread.
  std::map<std::string, BackendClock::Clock::time_point, std::less<>> lastSent_;
};

// A notifier with its own client (5-second limit per request), or none when
// BackendURL, AgentToken or MachineID is empty. Tests may pass their own
// client and clock.
std::shared_ptr<bellNotifier> newBellNotifier(const AgentConfig& cfg,
                                              std::shared_ptr<platform::HttpClient> httpClient = nullptr,
                                              BackendClock clock = BackendClock::real());

// The process-wide notifier that every session's read loop consults; absent
// unless serve installs one in backend mode, before any session starts.
void installBellNotifier(std::shared_ptr<bellNotifier> notifier);
bellNotifier* currentBellNotifier() noexcept;

}  // namespace tarnwick
