// Helpers shared by the backend tests: a clock that jumps instead of
// waiting, and configuration files that point at a fake backend.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "backend/clock.hpp"
#include "config/config.hpp"

namespace tarnwick::testing {

// Sleeping moves the clock to the wake-up time at once and records how long
// the sleep was asked to last. After `sleepsLeft` sleeps it ends the loop
// that sleeps.
struct JumpingClock {
  BackendClock::Clock::time_point now{std::chrono::hours(1000)};
  std::vector<BackendClock::Clock::duration> sleeps;
  std::vector<BackendClock::Clock::time_point> wakeups;
  int sleepsLeft = 1000;

  BackendClock clock() {
    BackendClock c;
    c.Now = [this] { return now; };
    c.SleepUntil = [this](BackendClock::Clock::time_point when) -> boost::asio::awaitable<bool> {
      sleeps.push_back(when - now);
      wakeups.push_back(when);
      if (when > now) now = when;
      co_return sleepsLeft-- > 0;
    };
    return c;
  }
};

// A configuration file's text for a logged-in machine at backendURL.
inline std::string loggedInConfig(const std::string& backendURL, const std::string& machineID = "m-1",
                                  const std::string& agentToken = "agent-token") {
  // 32 bytes of base64.
  return R"({"backendUrl":")" + backendURL + R"(","machineId":")" + machineID +
         R"(","machineName":"office pc","agentToken":")" + agentToken +
         R"(","pairingSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
}

inline AgentConfig configFor(const std::string& backendURL, const std::string& machineID = "m-1",
                             const std::string& agentToken = "agent-token") {
  AgentConfig c;
  c.BackendURL = backendURL;
  c.MachineID = machineID;
  c.MachineName = "office pc";
  c.AgentToken = agentToken;
  c.PairingSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  return c;
}

}  // namespace tarnwick::testing
