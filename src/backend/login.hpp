// Device-code login and logout: pairing this machine with the user's phone
// account through the backend, and forgetting it again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/clock.hpp"
#include "net/http_client.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Reply of "/devices/init".
struct initResp {
  std::string UserCode;        // "userCode": shown to the user
  std::string DeviceCode;      // "deviceCode": polled with, never shown
  std::int64_t ExpiresIn = 0;  // "expiresIn", seconds
  std::int64_t PollInterval = 0;  // "pollInterval", seconds; under 1 means 2
};

// Reply of "/devices/poll".
struct pollResp {
  std::string Status;  // "ok", "expired", anything else: not yet
  std::string AgentToken;
  std::string MachineID;
  std::string MachineName;
  std::string PairingSecret;
  std::string SessionToken;
};

// Reply decoding: keys matched without regard to case, unknown keys
// ignored, missing or null keys leave a field empty; a body that is not
// JSON (a cut one included), not an object (or null), or a field of the
// wrong type is an error.
Result<initResp> decodeInitResp(std::string_view body);
Result<pollResp> decodePollResp(std::string_view body);

struct LoginOptions {
  std::shared_ptr<net::HttpClient> Client;  // null: backendClient()
  // The backend to pair with; empty: TARNWICK_BACKEND_URL, else the
  // built-in one. Another than the built-in one is named in the code's box.
  std::string BackendURL;
  BackendClock Clock = BackendClock::real();
  // Standard output and standard error; each piece is flushed at once.
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
};

// The whole login conversation; the process's exit status (0 or 1).
boost::asio::awaitable<int> loginFlow(LoginOptions options);

// The "login" command: loginFlow on the io context with the backend of
// --backend (empty: as LoginOptions says); ends the process with status 1
// when it fails.
void runLogin(std::string backendURL = {});

// The "logout" command: removes the configuration and the legacy secret.
void runLogout();

}  // namespace tarnwick
