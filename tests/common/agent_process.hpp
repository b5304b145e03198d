// The real agent executable running for a test or benchmark: "serve" on a
// free loopback port with a temporary APPDATA, its log kept in a file so a
// busy agent never blocks on a full pipe. Ended (and reaped) when the object
// goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "support/bytes.hpp"

namespace tarnwick::testing {

struct AgentOptions {
  // Arguments after "serve --port N".
  std::vector<std::string> Args;
  // Environment changes (APPDATA is set to the temporary folder unless given).
  std::vector<std::pair<std::string, std::optional<std::string>>> Env;
  // Files to create under APPDATA before the start (relative path, content).
  std::vector<std::pair<std::string, std::string>> Files;
  // The port to serve on; 0 picks a free loopback port.
  std::uint16_t Port = 0;
  // Wait until the port accepts connections.
  bool WaitUntilListening = true;

  // Chainable setters: AgentOptions().args({"--insecure"}).file(...).
  AgentOptions& args(std::vector<std::string> value) {
    Args = std::move(value);
    return *this;
  }
  AgentOptions& env(std::string name, std::optional<std::string> value) {
    Env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  AgentOptions& file(std::string relative, std::string content) {
    Files.emplace_back(std::move(relative), std::move(content));
    return *this;
  }
  AgentOptions& port(std::uint16_t value) {
    Port = value;
    return *this;
  }
  AgentOptions& noWait() {
    WaitUntilListening = false;
    return *this;
  }
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freeLoopbackPort();

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options = {});
  ~AgentProcess();

  std::uint16_t port() const { return port_; }
  std::string appData() const { return appData_.path().string(); }
  // The legacy secret file's bytes.
  Bytes secret() const;
  // Everything the agent wrote to standard error so far.
  std::string log() const;
  // Waits until the log contains text; false when the time ran out.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits for the agent to end by itself (killing it when the time is up).
  ProcessResult wait(std::chrono::milliseconds timeout);
  // Ends the agent.
  ProcessResult stop();
  int pid() const { return process_->pid(); }
  // The agent's resident set size in bytes, from the process table.
  std::size_t residentBytes() const;

 private:
  TempDir appData_;
  std::uint16_t port_ = 0;
  std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
  bool ended_ = false;
};

}  // namespace tarnwick::testing
