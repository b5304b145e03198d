// The small WebSocket connection interface that the connection handler, the
// relay and the attach client work on. Connections accepted by the listener,
// dialled ws:// or wss:// links and test clients all sit behind it, so the
// handler never knows the stream type underneath.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Every connection accepts incoming messages of at most this many bytes; a
// larger one closes the connection with status 1009 and fails the read.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Until a client has authenticated it may send messages of at most this many
// bytes: enough for any "auth", and little for a peer that has proved nothing.
inline constexpr std::size_t kPreAuthMessageBytes = 64 << 10;

// Close statuses used by this program.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

enum class MessageKind : std::uint8_t { Text, Binary };

struct WebSocketMessage {
  MessageKind Kind = MessageKind::Text;
  std::string Data;  // the whole message, bytes as received
};

class WebSocketConnection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~WebSocketConnection() = default;

  // Waits, with no time limit, for the next whole message. Only one read may
  // be pending at a time. When the read fails because the peer's close frame
  // arrived, peerCloseStatus() holds the status it carried.
  virtual boost::asio::awaitable<Result<WebSocketMessage>> read() = 0;

  // The largest incoming message accepted from now on (kMaxMessageBytes
  // unless changed); a larger one fails the read and closes with 1009.
  virtual void setReadLimit(std::size_t bytes) = 0;

  // Writes one whole message. If it has not completed within `limit`, the
  // connection is dropped and the write fails. Only one write may be pending
  // at a time (a ping may run beside it).
  virtual boost::asio::awaitable<Result<>> write(MessageKind kind, ByteView data, Duration limit) = 0;

  // Sends a ping and waits for the peer's pong (which arrives through the
  // pending read), both within `limit`. When no pong has come in time the
  // ping fails and the connection stays open, so the caller can close it
  // with a reason; a ping that cannot even be written in time drops the
  // connection. Only one ping may be pending at a time.
  virtual boost::asio::awaitable<Result<>> ping(Duration limit) = 0;

  // The closing handshake: sends a close frame with status and reason and
  // waits for the peer's answer, dropping the connection if that takes longer
  // than `limit`. The connection is unusable afterwards either way.
  virtual boost::asio::awaitable<Result<>> close(std::uint16_t status, std::string_view reason,
                                                 Duration limit) = 0;

  // A hint that more writes follow at once (hold on) or that none does (off):
  // held, the transport may keep partial segments back so that a burst
  // leaves in full ones; turning it off sends what is held immediately.
  // Transports without such control ignore it.
  virtual void holdSegments(bool /*hold*/) {}

  // Whether a whole message has arrived that the next read returns without
  // waiting for the network; false when the transport cannot tell.
  virtual bool messageWaiting() const { return false; }

  // Closes the transport at once, without a closing handshake. Pending
  // operations complete with an error. Safe to call more than once.
  virtual void drop() = 0;

  // The status of the peer's close frame, once one has arrived.
  virtual std::optional<std::uint16_t> peerCloseStatus() const = 0;

  // Why this program ended the connection, when it ended it on purpose (a
  // ping that went unanswered, a message over the limit, a time limit that
  // passed), in a few words for the log; empty when the peer or the network
  // ended it. Whoever ends a connection for a reason sets it before closing
  // or dropping. The first reason stands: what it sets off (the pending read
  // cancelled, a write refused on the dropped connection) is none of its own.
  const std::string& endReason() const { return endReason_; }
  void setEndReason(std::string_view reason) {
    if (endReason_.empty()) endReason_ = reason;
  }

 private:
  std::string endReason_;
};

}  // namespace tarnwick
