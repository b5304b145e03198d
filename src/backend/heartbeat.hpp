// The heartbeat: while the agent serves, it tells the backend once a minute
// that it is running, with the machine's current host name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/clock.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"

namespace tarnwick {

inline constexpr std::chrono::seconds kHeartbeatInterval{60};

// One beat: POST {"hostHint": host name} to BackendURL + "/machines/" +
// MachineID + "/heartbeat" (the id is not escaped). The reply's status, or
// 0 when the request could not be built or no reply arrived.
boost::asio::awaitable<int> runHeartbeat(const AgentConfig& cfg, net::HttpClient& client);
boost::asio::awaitable<int> runHeartbeat(const AgentConfig& cfg);  // through backendClient()

struct HeartbeatOptions {
  std::shared_ptr<net::HttpClient> Client;  // null: backendClient()
  BackendClock Clock = BackendClock::real();
};

// Beats at once, then on every tick of a 60-second ticker started after the
// first beat, for as long as the process runs (a test's clock may end it).
// A refused token (401, 403) is logged once per run of refusals; nothing
// else is reported, but for a beat that throws ("[heartbeat] beat failed:
// <what>"), after which the loop beats on.
boost::asio::awaitable<void> heartbeatLoop(AgentConfig cfg, HeartbeatOptions options = {});

// Starts heartbeatLoop on the io context and returns at once.
void startHeartbeatLoop(const AgentConfig& cfg);

}  // namespace tarnwick
