// Serving one client over one WebSocket connection: authentication, the
// control messages of the protocol, and the sessions the client opens,
// resumes, resizes and types into, whose output and exit reports go back
// over the same connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"
#include "net/websocket.hpp"
#include "session/session.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/serial_queue.hpp"
#include "version.hpp"

namespace tarnwick {

// The version the agent reports in "authOk" and "serverInfo".
inline constexpr std::string_view kAgentVersion = kVersion;
// Time allowed for one write on a client connection.
inline constexpr std::chrono::seconds kConnectionWriteLimit{10};

// The one writer of a connection: every message goes out whole and in the
// order it was sent, one write at a time (a SerialQueue). A text message's
// send waits until it is written. Output frames have a window: a frame's
// send returns once it is queued, as long as the frames queued and not yet
// written hold at most kOutputWindow bytes, so the session reads its next
// output while the previous frames are written; a send that would overfill
// the window waits until half of it has been written, which gives a
// session's output the connection's back-pressure with bounded memory. While more frames wait behind the one
// being written the transport holds partial segments back, and lets go the
// moment the line is empty, so bursts leave in full segments and a lone
// keystroke's echo is never delayed. A write that fails or exceeds the limit
// drops the connection at once; from then on sends complete without writing
// and what was queued is dropped (the read loop notices the dropped
// connection). It is the connection's SessionSender.
class ConnectionWriter final : public FrameSender, public std::enable_shared_from_this<ConnectionWriter> {
 public:
  static std::shared_ptr<ConnectionWriter> start(std::shared_ptr<WebSocketConnection> connection,
                                                 WebSocketConnection::Duration limit = kConnectionWriteLimit);
  explicit ConnectionWriter(std::shared_ptr<WebSocketConnection> connection, WebSocketConnection::Duration limit);

  // Bytes of output frames that may wait unwritten before a send waits.
  static constexpr std::size_t kOutputWindow = 64 * 1024;

  asio::awaitable<void> sendFrame(Bytes frame) override;
  asio::awaitable<void> sendText(std::string text);

  // sendMessage: one envelope of the protocol.
  asio::awaitable<void> sendMessage(std::string_view type) { return sendText(encodeServerMessage(type)); }
  template <PayloadRecord P>
  asio::awaitable<void> sendMessage(std::string_view type, const P& payload) {
    return sendText(encodeServerMessage(type, payload));
  }

  // Ends the writer: queued and later sends complete without writing, and
  // the connection is released so sessions that still name this writer (as
  // their exit report's way back) hold nothing large.
  void shutdown();

  // Waits until the writes offered so far have ended (written, failed or
  // dropped): a read that failed because a write did (the connection is
  // dropped at once) learns the cause here.
  asio::awaitable<void> settle();

  bool failed() const { return failure_.has_value(); }
  // Why the failed write failed ("i/o timeout" when it ran out of time).
  const std::optional<Error>& failure() const { return failure_; }

 private:
  struct Outgoing {
    MessageKind kind = MessageKind::Text;
    std::string text;
    Bytes binary;
    bool marker = false;    // writes nothing: see settle()
    bool windowed = false;  // counted in windowBytes_ until written
  };

  asio::awaitable<void> writeOne(Outgoing& message);

  std::shared_ptr<WebSocketConnection> connection_;
  WebSocketConnection::Duration limit_;
  asio::steady_timer room_;  // never expires: cancelled to wake senders waiting for the window
  SerialQueue<Outgoing> queue_;
  std::optional<Error> failure_;
  std::size_t windowBytes_ = 0;  // output frames queued and not yet written
  bool holding_ = false;         // the transport holds partial segments
};

// Whether this agent refuses clients that do not seal their sessions
// (docs/security.md). Set once at start, before any connection is served.
void setSealingRequired(bool required);
bool sealingRequired();

// Limits and hooks of one served connection beyond the protocol's own.
struct ConnectionOptions {
  // Only a client that seals may authenticate; --insecure then does not
  // skip authentication.
  bool RequireSealed = sealingRequired();
  // A client that has not authenticated within this time is disconnected.
  WebSocketConnection::Duration AuthLimit = std::chrono::seconds(30);
  // Called once, when the client has authenticated (at once when the
  // connection starts authenticated).
  std::function<void()> OnAuthenticated;
  // Called once, when the first message arrives (before it is handled).
  std::function<void()> OnFirstMessage;
};

// Serves the connection until it ends, then detaches (never closes) the
// session it was using. secret must stay valid until the call returns.
// insecure: the client starts out authenticated. shell: the default program
// for new sessions (empty: the platform's default shell).
// Until then the client may send messages of at most kPreAuthMessageBytes.
asio::awaitable<void> handleConnection(std::shared_ptr<WebSocketConnection> connection, ByteView secret,
                                       bool insecure, std::string shell, ConnectionOptions options = {});

// Publishes a newly opened session and wires it to the connection of
// `writer`: registers it, routes its exit report through this connection,
// sends "sessionOpened", attaches the writer from sequence 0 and only then
// starts its read loop, so "sessionOpened" precedes the first output frame.
asio::awaitable<std::shared_ptr<Session>> startAndAttachSession(std::shared_ptr<Session> session,
                                                                std::shared_ptr<ConnectionWriter> writer);

}  // namespace tarnwick
