// Choosing the machine to attach to: the account's machine list from the
// backend, and the choice among it by a selector (id, then exact name, then
// name prefix) or through a numbered picker on the console.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "support/error.hpp"

namespace tarnwick {

// The answer to a controller token the backend no longer takes.
inline constexpr std::string_view kSessionExpired =
    "session expired \u2014 run 'tarnwick logout && tarnwick login' to re-pair";

// One machine of the account, as "/machines" lists it.
struct machineEntry {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::string OS;                         // "os"
  std::string HostHint;                   // "hostHint"
  std::string PairingSecret;              // "pairingSecret", base64 text
  std::optional<std::string> LastSeenAt;  // "lastSeenAt"; null reads as absent
  std::optional<bool> Online;             // "online", when the backend tells
  bool operator==(const machineEntry&) const = default;
};

// The body of a successful machine-list answer: {"machines":[...]}. Keys
// match without regard to case, unknown keys are ignored, missing or null
// ones leave their field empty; anything else that is not this shape (not
// JSON, a cut body, a field of another type) is an error.
Result<std::vector<machineEntry>> decodeMachinesResp(std::string_view body);

// GET <BackendURL>/machines with the controller token. The reply body is read
// up to 1 MiB. 200 yields the list (possibly empty); 401 and every other
// status are errors with their texts.
boost::asio::awaitable<Result<std::vector<machineEntry>>> fetchMachines(const AgentConfig& config,
                                                                         net::HttpClient& client);

// The choice by a non-empty selector, used exactly as typed: the first entry
// whose id equals it; else the one entry whose name equals it under simple
// case folding; else the one entry whose lower-cased name begins with the
// lower-cased selector. Ambiguity and no match are errors.
Result<machineEntry> selectMachine(const std::vector<machineEntry>& machines, std::string_view selector);

// selectMachine for a non-empty selector; for an empty one, the numbered
// picker on standard error, answered by one line of standard input.
Result<machineEntry> pickMachine(const std::vector<machineEntry>& machines, std::string_view selector,
                                 std::string_view ownMachineID);

}  // namespace tarnwick
