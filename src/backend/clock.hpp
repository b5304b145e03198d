// The time source of the backend tasks (login polling, the heartbeat's
// ticker, the bell rate limit). The real one reads the monotonic clock and
// sleeps on timers of the io context; tests pass their own to check the
// intervals without waiting for them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace tarnwick {

struct BackendClock {
  using Clock = std::chrono::steady_clock;

  std::function<Clock::time_point()> Now;
  // Waits until the time point. A false result ends the caller's loop (only
  // a test's clock returns it).
  std::function<boost::asio::awaitable<bool>(Clock::time_point)> SleepUntil;

  static BackendClock real();
};

}  // namespace tarnwick
