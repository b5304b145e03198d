// Serving one client over one WebSocket connection: authentication, the
// control messages of the protocol, and the sessions the client opens,
// resumes, resizes and types into, whose output and exit reports go back
// over the same connection.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"
#include "server/websocket.hpp"
#include "session/session.hpp"
#include "support/bytes.hpp"

namespace tarnwick {

// The version the agent reports in "authOk" and "serverInfo".
inline constexpr std::string_view kAgentVersion = "0.1.4";
// Time allowed for one write on a client connection.
inline constexpr std::chrono::seconds kConnectionWriteLimit{10};

// The one writer of a connection: a queue drained by a single coroutine, so
// every message goes out whole and in the order it was sent (a message sent
// while nothing is queued or in flight is written by its sender directly,
// still as the only write in flight). Each send waits
// until its own message is written, which gives a session's output the
// connection's back-pressure. A write that fails or exceeds the limit drops
// the connection at once; from then on sends complete without writing (the
// read loop notices the dropped connection). It is the connection's
// SessionSender.
class ConnectionWriter final : public FrameSender, public std::enable_shared_from_this<ConnectionWriter> {
 public:
  static std::shared_ptr<ConnectionWriter> start(std::shared_ptr<WebSocketConnection> connection,
                                                 WebSocketConnection::Duration limit = kConnectionWriteLimit);
  explicit ConnectionWriter(std::shared_ptr<WebSocketConnection> connection, WebSocketConnection::Duration limit);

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

  bool failed() const { return failed_; }

 private:
  struct Pending {
    MessageKind kind = MessageKind::Text;
    std::string text;
    Bytes binary;
    std::optional<asio::any_completion_handler<void()>> done;
  };

  asio::awaitable<void> enqueue(Pending pending);
  asio::awaitable<void> writeOne(const Pending& pending);
  static asio::awaitable<void> drain(std::shared_ptr<ConnectionWriter> self);
  void notify();

  std::shared_ptr<WebSocketConnection> connection_;
  WebSocketConnection::Duration limit_;
  std::deque<Pending> queue_;
  std::optional<asio::any_completion_handler<void()>> wake_;
  bool writing_ = false;  // a write is in flight
  bool stopped_ = false;
  bool failed_ = false;
};

// Serves the connection until it ends, then detaches (never closes) the
// session it was using. secret must stay valid until the call returns.
// insecure: the client starts out authenticated. shell: the default program
// for new sessions (empty: the platform's default shell).
asio::awaitable<void> handleConnection(std::shared_ptr<WebSocketConnection> connection, ByteView secret,
                                       bool insecure, std::string shell);

// Publishes a newly opened session and wires it to the connection of
// `writer`: registers it, routes its exit report through this connection,
// sends "sessionOpened", attaches the writer from sequence 0 and only then
// starts its read loop, so "sessionOpened" precedes the first output frame.
asio::awaitable<std::shared_ptr<Session>> startAndAttachSession(std::shared_ptr<Session> session,
                                                                std::shared_ptr<ConnectionWriter> writer);

}  // namespace tarnwick
