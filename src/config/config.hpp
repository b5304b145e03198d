// The agent's persisted configuration: what a login produced, where it is
// kept, and the rules for the backend base URL.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick {

// Used when neither the file nor TARNWICK_BACKEND_URL names a backend.
inline constexpr std::string_view kDefaultBackendURL = "https://api.tarnwick.dev";

// File "agent.json": a JSON object with these keys in this order:
// "backendUrl", "machineId", "machineName" (left out when empty),
// "agentToken", "pairingSecret", "sessionToken" (left out when empty),
// "requireSealed" and "relayOnly" (booleans, left out when false; the user
// may add them).
struct AgentConfig {
  std::string BackendURL;     // no trailing slash once loaded
  std::string MachineID;
  std::string MachineName;
  std::string AgentToken;     // bearer token the agent presents to the backend
  std::string PairingSecret;  // base64 text of the 32-byte pairing secret
  std::string SessionToken;   // controller token of the attach client
  bool RequireSealed = false;  // serve refuses clients that do not seal their sessions
  bool RelayOnly = false;     // serve opens no listener: clients come through the backend only

  bool operator==(const AgentConfig&) const = default;
};

// The configuration folder: APPDATA when non-empty; otherwise on Windows
// the home folder's AppData\Roaming, elsewhere $XDG_CONFIG_HOME when it is
// absolute, else ~/.config; then "tarnwick". Relative when no home folder
// is known. The legacy secret file lives here too.
std::filesystem::path configFolder();

// configFolder() joined with "agent.json".
std::filesystem::path configFilePath();

// Reads and decodes the file. A missing or unreadable file, malformed JSON,
// JSON that is neither an object nor null, or a field that is not a string
// or null is an error. So are a folder or file that someone else could have
// changed (another owner, writable by others: the error's code is then
// platform::PrivateFileErrc::NotPrivate and its message names the chmod
// that fixes it), anything but a regular file, and a file over 1 MiB. An empty backend URL gets the built-in default; the
// URL is normalised. Key letter case is ignored, unknown keys are skipped.
Result<AgentConfig> loadConfig();

// Writes the record by atomic replacement (owner-only folder and file).
Result<> saveConfig(const AgentConfig& config);

// Removes the file; a file that does not exist counts as removed.
Result<> clearConfig();

// The backend base URL for a new login: TARNWICK_BACKEND_URL when it is
// set and non-empty, else the built-in default; normalised either way.
std::string effectiveBackendURL();

// Trims surrounding white space, then every trailing '/'.
std::string normalizeBackendURL(std::string_view url);

// Prints configFilePath() and a newline on standard output.
void printConfigPath();

}  // namespace tarnwick
