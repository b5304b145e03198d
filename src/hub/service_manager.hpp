// Telling the service manager how the hub is doing, for a unit of
// Type=notify: ready once it listens and has joined its cluster, stopping
// when it shuts down, and alive at the watchdog's pace. Outside such a unit
// (no $NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick::hub {

void notifyReady(std::string_view status);
void notifyStopping();
// The watchdog's interval the unit sets (WatchdogSec=), or nothing.
std::optional<std::chrono::microseconds> watchdogInterval();
// Tells the watchdog the hub is alive at half its interval, from the io
// thread (a thread that no longer turns misses it), until the io context
// stops. Returns at once when the unit has no watchdog.
boost::asio::awaitable<void> keepWatchdog();

}  // namespace tarnwick::hub
