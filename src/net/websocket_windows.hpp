// The WebSocketConnection interface over a WinHTTP WebSocket handle.
#pragma once

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <memory>

#include "net/websocket.hpp"

namespace tarnwick::net {

// Takes over a WebSocket handle from WinHttpWebSocketCompleteUpgrade.
std::shared_ptr<WebSocketConnection> adoptWinHttpWebSocket(HINTERNET handle);

}  // namespace tarnwick::net
