// The "serve" command: the agent itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace tarnwick {

// Chooses the pairing secret (the backend-issued one when the configuration
// holds it, otherwise the legacy secret file), prints the banner, starts the
// backend tasks in backend mode and serves WebSocket connections on
// 0.0.0.0:port until the process ends. Every way it ends, ends the process
// with status 1 through a fatal log line.
[[noreturn]] void runServe(std::int64_t port, bool insecure, std::string shell);

// The banner's text, as written to standard error in one write.
struct BannerFacts {
  std::int64_t Port = 0;
  bool Insecure = false;
  std::string SecretDescription;
  bool BackendMode = false;
  std::string MachineID;  // backend mode
  bool RelayRunning = false;  // backend mode: the relay to the backend was started
  std::string PairURL;    // legacy mode
};
std::string buildBanner(const BannerFacts& facts);

}  // namespace tarnwick
