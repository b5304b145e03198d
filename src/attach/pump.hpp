// The terminal pump of an attach: typed bytes go to the agent as input
// frames, the session's output frames go to standard output, size changes
// go as "resize" messages, and tilde then full stop at the start of a line
// leaves. Per link, three tasks: the connection reader (the caller), one
// writer and the size watcher; standard input is read for the whole attach
// by the keyboard's task, which feeds whichever pump is running.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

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
// Shown once per outage, at the first key typed while no link is up.
inline constexpr std::string_view kKeysDropped =
    "[tarnwick] not connected: typed keys are dropped, not sent (Enter then ~. leaves)";

// The attach's standard input, read by one task from the start of the first
// pump to the end of the attach, so that nothing typed between two links is
// read by a task that no longer forwards it. While a pump runs, typed bytes
// go to it; while no link is up they are dropped, and the first of them in
// each outage says so on the terminal. Tilde, full stop at the start of a
// line, and the end of standard input end the attach either way.
class Keyboard {
 public:
  enum class End { None, Left, InputEnded };

  // Starts reading; stops when closed or when the input ends.
  static std::shared_ptr<Keyboard> start();
  virtual ~Keyboard() = default;

  // Why the user ended the attach, once they did.
  virtual End end() const = 0;
  // Between two links: what ends the attach cancels outage (at once when it
  // already has ended), and the next typed bytes are dropped with a notice.
  virtual void linkDown(std::shared_ptr<CancelScope> outage) = 0;
  // Stops reading standard input.
  virtual void close() = 0;
};

// How a pump ended, when it ended without a failure.
struct PumpEnd {
  enum Kind { RemoteExit, Left, InputEnded, LinkLost } How = LinkLost;
  // LinkLost: the read failure as "ws read: ...", or none when the peer
  // closed with 1000 or 1001.
  std::optional<Error> Lost;
};

// The session a pump serves and the newest output chunk it has put on the
// terminal, which a new link resumes after.
struct SessionPoint {
  std::uint32_t ID = 0;
  std::uint32_t LastSeq = 0;
};

// Runs until the agent's "exit" or "error", the connection's end, a failed
// write to standard output, the end of standard input or the escape
// sequence. Failures: "agent: %s" and "stdout: %w"; a message over the read
// limit reads as "ws read: %w" as well. A lost link ends the pump only once
// the output received before it is on the terminal.
boost::asio::awaitable<Result<PumpEnd>> pumpSession(std::shared_ptr<CancelScope> scope,
                                                    std::shared_ptr<WebSocketConnection> conn, SessionPoint& point,
                                                    std::shared_ptr<Keyboard> keyboard);

// Starts the size watcher: the size now (when it can be had), then every
// 500 ms the size when it changed; ends when scope is cancelled.
void startResizeWatcher(std::shared_ptr<CancelScope> scope, std::function<void(int cols, int rows)> onResize);

}  // namespace tarnwick
