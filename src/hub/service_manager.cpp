#include "hub/service_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

#include "support/runtime.hpp"

namespace tarnwick::hub {

void notifyReady(std::string_view status) {
  const std::string message = "READY=1\nSTATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

std::optional<std::chrono::microseconds> watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

boost::asio::awaitable<void> keepWatchdog() {
  const auto interval = watchdogInterval();
  if (!interval) co_return;
  boost::asio::steady_timer timer(ioContext());
  for (;;) {
    sd_notify(0, "WATCHDOG=1");
    timer.expires_after(*interval / 2);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tarnwick::hub
