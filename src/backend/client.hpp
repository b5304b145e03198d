// What the program requires of the backend service: the shared request
// client, the time and size limits of its endpoints, and how requests and
// the WebSocket URL are formed from the base URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace tarnwick {

// backendClient's limit for one whole request; the bell push has its own.
inline constexpr std::chrono::seconds kBackendRequestLimit{15};
inline constexpr std::chrono::seconds kPushRequestLimit{5};

// Reply bodies are read up to these sizes and cut there.
inline constexpr std::size_t kReplyLimit = 65536;         // device endpoints, heartbeat
inline constexpr std::size_t kMachineListLimit = 1 << 20; // GET /machines

// The one shared client for backend requests (login, heartbeat, machine
// list), created on first use.
net::HttpClient& backendClient();

// A POST of a JSON body ("Content-Type: application/json"); with a bearer
// token (even an empty one) it carries "Authorization: Bearer <token>". The
// URL is used as it is.
net::HttpRequest jsonPost(std::string url, std::string body,
                               std::optional<std::string_view> bearer = std::nullopt);

// The base URL with its first "https://" replaced by "wss://", or else its
// first "http://" by "ws://"; anything else unchanged.
std::string webSocketBaseURL(std::string_view baseURL);

}  // namespace tarnwick
