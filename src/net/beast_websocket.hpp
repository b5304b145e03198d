// The WebSocketConnection interface over a Boost.Beast WebSocket stream. The
// lowest layer is a beast::tcp_stream; above it may sit TLS (wss://) or
// nothing (ws://). Handshakes (accept, or a client's dial) are done on
// stream() before the connection is handed to its user.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/socket.hpp"
#include "net/websocket.hpp"
#include "support/format.hpp"

namespace tarnwick {

namespace beast = boost::beast;

// An Error from a Beast or Asio error code, with its message as the text.
inline Error errorFromCode(const boost::system::error_code& ec) {
  return Error(ec.message(), std::error_code(ec));
}

// The TCP stream under ws:// connections. It differs from beast::tcp_stream
// only in the WebSocket teardown after a close frame: Beast's own TCP
// teardown stops draining after the first read and closes the socket with
// the peer's data unread, which resets the connection and can destroy the
// close frame just sent (a client would never see status 1009). This one
// drains until the peer's end of stream, for at most kTeardownLimit.
class TcpStream : public beast::tcp_stream {
 public:
  using beast::tcp_stream::tcp_stream;
  explicit TcpStream(beast::tcp_stream&& stream) : beast::tcp_stream(std::move(stream)) {}
};

inline constexpr std::chrono::seconds kTeardownLimit{5};

namespace detail {
inline boost::asio::awaitable<boost::system::error_code> drainAndClose(beast::role_type role, TcpStream& stream) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (role == beast::role_type::server) stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  stream.expires_after(kTeardownLimit);
  for (;;) {
    char discard[4096];
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (readError) break;
  }
  stream.expires_never();
  if (role == beast::role_type::client) stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  stream.socket().close(ec);
  co_return boost::system::error_code{};
}
}  // namespace detail

// Found by argument-dependent lookup from Beast's close paths.
inline void teardown(beast::role_type, TcpStream& stream, boost::system::error_code& ec) {
  stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
  stream.socket().close(ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, TcpStream& stream, TeardownHandler&& handler) {
  boost::asio::co_spawn(stream.get_executor(), detail::drainAndClose(role, stream),
                        [h = std::forward<TeardownHandler>(handler)](std::exception_ptr,
                                                                     boost::system::error_code ec) mutable {
                          std::move(h)(ec);
                        });
}

template <class NextLayer>
class BeastWebSocket final : public WebSocketConnection,
                             public std::enable_shared_from_this<BeastWebSocket<NextLayer>> {
 public:
  using Stream = beast::websocket::stream<NextLayer>;

  template <class... Args>
  explicit BeastWebSocket(Args&&... args)
      : ws_(std::forward<Args>(args)...), timer_(ws_.get_executor()), pongTimer_(ws_.get_executor()) {
    // The lowest layer's own expiry would be shared by reads and writes;
    // time limits here come from the per-operation watchdog instead.
    beast::get_lowest_layer(ws_).expires_never();
    beast::websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws_.set_option(deflate);
    beast::websocket::stream_base::timeout limits;
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = beast::websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);
    // Pongs arrive inside reads; the one that echoes the pending ping's
    // payload ends that ping's wait.
    ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view payload) {
      if (kind == beast::websocket::frame_type::pong && pingPending_ && payload == pingPayload_) {
        pongArrived_ = true;
        pongTimer_.cancel();
      }
    });
  }

  Stream& stream() { return ws_; }

  // Pings a peer from which nothing has arrived for `after`, and drops the
  // connection when still nothing (not even the pong) has arrived after as
  // long again; the pending read then fails with a time-out. Set before the
  // handshake; the default is no pings.
  void keepAlivePings(Duration after) {
    beast::websocket::stream_base::timeout limits;
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = 2 * after;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
  }

  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  boost::asio::awaitable<Result<WebSocketMessage>> read() override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == beast::websocket::error::closed) {
        peerClose_ = ws_.reason().code;
        peerCloseReason_.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      // Beast ends these itself, on this program's behalf: the keep-alive
      // pinged a silent peer and still heard nothing, or a message was over
      // the limit (closed with 1009).
      if (ec == beast::error::timeout) setEndReason("ping timeout");
      if (ec == beast::websocket::error::message_too_big) {
        setEndReason("message larger than " + std::to_string(ws_.read_message_max()) + " bytes");
      }
      co_return fail(errorFromCode(ec));
    }
    auto data = buffer_.data();
    WebSocketMessage message{ws_.got_text() ? MessageKind::Text : MessageKind::Binary,
                             std::string(static_cast<const char*>(data.data()), data.size())};
    buffer_.consume(buffer_.size());
    // An idle connection should not keep a large message's storage.
    if (buffer_.capacity() > kKeptReadCapacity) buffer_.shrink_to_fit();
    co_return message;
  }

  boost::asio::awaitable<Result<>> write(MessageKind kind, ByteView data, Duration limit) override {
    namespace asio = boost::asio;
    if (dropped_) co_return fail(closedError());
    begin(kWriteSlot, limit);
    ws_.text(kind == MessageKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
    end(kWriteSlot);
    if (ec) co_return fail(failure(ec));
    co_return Result<>{};
  }

  boost::asio::awaitable<Result<>> ping(Duration limit) override {
    namespace asio = boost::asio;
    if (dropped_) co_return fail(closedError());
    const auto deadline = Clock::now() + limit;
    pingPayload_ = "p" + std::to_string(++pingCount_);
    pingPending_ = true;
    pongArrived_ = false;
    pongTimer_.expires_at(deadline);
    begin(kPingSlot, limit);
    beast::websocket::ping_data payload(pingPayload_.c_str());
    auto [ec] = co_await ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
    end(kPingSlot);
    if (ec) {
      pingPending_ = false;
      co_return fail(failure(ec));
    }
    if (!pongArrived_ && !dropped_) {
      auto [waitError] = co_await pongTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waitError;
    }
    pingPending_ = false;
    if (pongArrived_) co_return Result<>{};
    if (dropped_) co_return fail(timedOut_ ? Error("i/o timeout") : closedError());
    co_return fail("no pong within " + formatDuration(limit));
  }

  boost::asio::awaitable<Result<>> close(std::uint16_t status, std::string_view reason,
                                         Duration limit) override {
    namespace asio = boost::asio;
    if (dropped_) co_return fail(closedError());
    // One closing handshake a connection: a second close (a revocation that
    // reaches a client both through its link and as a browser session)
    // leaves it to the first.
    if (closing_) co_return Result<>{};
    closing_ = true;
    begin(kCloseSlot, limit);
    beast::websocket::close_reason why;
    why.code = status;
    why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    auto [ec] = co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
    end(kCloseSlot);
    drop();
    if (ec) co_return fail(failure(ec));
    co_return Result<>{};
  }

  void holdSegments(bool hold) override {
    if (dropped_) return;
    platform::holdSegments(static_cast<std::intptr_t>(beast::get_lowest_layer(ws_).socket().native_handle()), hold);
  }

  bool messageWaiting() const override {
    if constexpr (requires(const NextLayer& layer) { layer.messageWaiting(); }) {
      return ws_.next_layer().messageWaiting();
    } else {
      return false;
    }
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    timer_.cancel();
    pongTimer_.cancel();
    // Cancelled first: wine does not end a send pending on a socket that
    // is closed.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
    beast::get_lowest_layer(ws_).close();
  }

  std::optional<std::uint16_t> peerCloseStatus() const override { return peerClose_; }
  // The reason text of the peer's close frame, once one has arrived.
  const std::string& peerCloseReason() const { return peerCloseReason_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWriteSlot = 0, kPingSlot = 1, kCloseSlot = 2;
  static constexpr std::size_t kKeptReadCapacity = 64 * 1024;
  static constexpr std::chrono::seconds kHandshakeLimit{30};

  static Error closedError() { return Error("use of closed network connection"); }

  Error failure(const boost::system::error_code& ec) const {
    if (timedOut_) return Error("i/o timeout");
    return errorFromCode(ec);
  }

  // One watchdog timer serves every limited operation: it sleeps until the
  // earliest deadline of the operations in flight and drops the connection
  // when one is overdue. Operations that finish in time cost no timer work.
  void begin(std::size_t slot, Duration limit) {
    deadlines_[slot] = Clock::now() + limit;
    active_[slot] = true;
    arm();
  }
  void end(std::size_t slot) { active_[slot] = false; }

  std::optional<Clock::time_point> earliest() const {
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (active_[i] && (!next || deadlines_[i] < *next)) next = deadlines_[i];
    }
    return next;
  }

  void arm() {
    auto next = earliest();
    if (!next || dropped_) return;
    if (armed_ && timer_.expiry() <= *next) return;
    armed_ = true;
    std::uint64_t generation = ++generation_;
    timer_.expires_at(*next);
    timer_.async_wait([self = this->shared_from_this(), generation](boost::system::error_code ec) {
      if (generation != self->generation_) return;  // superseded by an earlier deadline
      self->armed_ = false;
      if (ec || self->dropped_) return;
      auto due = self->earliest();
      if (!due) return;
      if (Clock::now() >= *due) {
        self->timedOut_ = true;
        self->drop();
        return;
      }
      self->arm();
    });
  }

  Stream ws_;
  beast::flat_buffer buffer_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer pongTimer_;  // the pending ping's wait for its pong
  std::string pingPayload_;
  std::uint64_t pingCount_ = 0;
  bool pingPending_ = false;
  bool pongArrived_ = false;
  std::array<Clock::time_point, 3> deadlines_{};
  std::array<bool, 3> active_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool dropped_ = false;
  bool closing_ = false;
  bool timedOut_ = false;
  std::optional<std::uint16_t> peerClose_;
  std::string peerCloseReason_;
};

using PlainWebSocket = BeastWebSocket<TcpStream>;

}  // namespace tarnwick
