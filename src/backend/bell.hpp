// The bell notifier: the backend mode's bell reporter, which turns the bells
// sessions find into push requests to the backend, at most one per session
// name every 30 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/clock.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "session/bell.hpp"

namespace tarnwick {

// A bell admitted for a name starts the next quiet period for that name.
inline constexpr std::chrono::seconds kBellQuietPeriod{30};

class bellNotifier : public BellReporter, public std::enable_shared_from_this<bellNotifier> {
 public:
  bellNotifier(AgentConfig cfg, std::shared_ptr<net::HttpClient> httpClient, BackendClock clock);

  // Applies the per-name rate limit and, when the bell passes, starts a push
  // on a task of its own; returns at once. Runs on the io thread.
  void trigger(std::string_view name) override;

  // One push request for name; logs its failure. Never throws.
  boost::asio::awaitable<void> send(std::string name);

 private:
  const AgentConfig cfg_;
  std::shared_ptr<net::HttpClient> httpClient_;
  BackendClock clock_;
  // When the last push for each name was let through; never shrinks. Only
  // touched on the io thread.
  std::map<std::string, BackendClock::Clock::time_point, std::less<>> lastSent_;
};

// A notifier with its own client (5-second limit per request), or none when
// BackendURL, AgentToken or MachineID is empty. Tests may pass their own
// client and clock.
std::shared_ptr<bellNotifier> newBellNotifier(const AgentConfig& cfg,
                                              std::shared_ptr<net::HttpClient> httpClient = nullptr,
                                              BackendClock clock = BackendClock::real());

}  // namespace tarnwick
