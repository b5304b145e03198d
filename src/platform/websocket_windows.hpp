// The WebSocketConnection interface over a WinHTTP WebSocket handle, and the
// Windows HTTP client with its dial limits given.
#pragma once

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <chrono>
#include <memory>

#include "platform/http_client.hpp"
#include "server/websocket.hpp"

namespace tarnwick::platform {

// The time limits of a WebSocket dial's steps (WinHttpSetTimeouts): name
// lookup and TCP connect (each), sending the upgrade request (TLS handshake
// included), and waiting for the server's answer to it. A server that
// accepts the connection and never answers ends the dial after `Answer`.
struct WebSocketDialLimits {
  std::chrono::milliseconds Connect{30000};
  std::chrono::milliseconds Send{30000};
  std::chrono::milliseconds Answer{30000};
};

// An HTTP client like newHttpClient(limit), with these dial limits.
std::shared_ptr<HttpClient> newWinHttpClient(std::chrono::steady_clock::duration limit, WebSocketDialLimits dial);

// Takes over a WebSocket handle from WinHttpWebSocketCompleteUpgrade.
std::shared_ptr<WebSocketConnection> adoptWinHttpWebSocket(HINTERNET handle);

}  // namespace tarnwick::platform
