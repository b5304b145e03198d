// The terminal pump of an attach: typed bytes go to the agent as input
// frames, the session's output frames go to standard output, size changes
// go as "resize" messages, and tilde then full stop at the start of a line
// leaves. Four tasks: the connection reader (the caller), one writer, the
// standard-input reader and the size watcher.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "attach/scope.hpp"
#include "net/websocket.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Actions that may wait for the writer; a resize offered while this many
// are pending is dropped.
inline constexpr std::size_t kWriteQueueSlots = 32;
inline constexpr std::chrono::seconds kInputWriteLimit{10};
inline constexpr std::chrono::seconds kResizeWriteLimit{5};
inline constexpr std::chrono::milliseconds kResizePollInterval{500};
// Output gathered for the terminal while it is still writing earlier
// output; at this much the connection is not read until it has taken some.
inline constexpr std::size_t kOutputBacklog = 256 * 1024;

// Runs until the agent's "exit" or "error", the connection's end, a failed
// write, the end of standard input or the escape sequence. No error for a
// clean end (exit, close status 1000 or 1001, escape, end of input).
boost::asio::awaitable<Result<>> pumpSession(std::shared_ptr<CancelScope> scope,
                                             std::shared_ptr<WebSocketConnection> conn, std::uint32_t sessionID);

// Starts the size watcher: the size now (when it can be had), then every
// 500 ms the size when it changed; ends when scope is cancelled.
void startResizeWatcher(std::shared_ptr<CancelScope> scope, std::function<void(int cols, int rows)> onResize);

}  // namespace tarnwick
