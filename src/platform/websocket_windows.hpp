// The WebSocketConnection interface over a WinHTTP WebSocket handle.
#pragma once

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <memory>

#include "server/websocket.hpp"

namespace tarnwick::platform {

// Takes over a WebSocket handle from WinHttpWebSocketCompleteUpgrade.
std::shared_ptr<WebSocketConnection> adoptWinHttpWebSocket(HINTERNET handle);

}  // namespace tarnwick::platform
