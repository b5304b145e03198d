// The plain TCP stream under the hub's WebSocket links, reading ahead.
//
// Beast's WebSocket stream reads a frame's header into a buffer of its own
// (1536 bytes) and the rest of the payload straight into the message, so
// each relayed output chunk (up to 4 KiB) cost the hub two receives. Here
// one receive takes whatever has arrived, up to 64 KiB, into a buffer that
// the thread's connections share; what the reader did not ask for stays
// with the connection until it does. A burst of output then costs one
// receive for many chunks. An idle link keeps nothing: the bytes kept go,
// storage and all, once they are taken.
//
// Everything else (the socket, time limits, close, WebSocket teardown) is
// the TCP stream's.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/beast_websocket.hpp"

namespace tarnwick::hub {

class ReadAheadStream : public TcpStream {
 public:
  explicit ReadAheadStream(TcpStream&& stream) : TcpStream(std::move(stream)) {}

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOperation<MutableBuffers>{*this, buffers, false, std::nullopt}, token, socket());
  }

  // Bytes read from the socket and not yet taken by a reader.
  std::size_t kept() const { return kept_.size() - keptAt_; }

 private:
  static constexpr std::size_t kReadAhead = 64 << 10;

  // Gives the kept bytes to the reader, as many as fit.
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(kept_) + keptAt_);
    keptAt_ += n;
    if (keptAt_ == kept_.size()) {
      std::string().swap(kept_);
      keptAt_ = 0;
    }
    return n;
  }

  // One receive without waiting: what fits goes to the reader, the rest is
  // kept. would_block when nothing has arrived.
  template <class MutableBuffers>
  std::size_t receive(const MutableBuffers& buffers, boost::system::error_code& ec) {
    thread_local std::vector<char> scratch(kReadAhead);
    auto& s = socket();
    if (!s.non_blocking()) s.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = s.read_some(boost::asio::buffer(scratch), ec);
    if (ec) return 0;
    const std::size_t given = boost::asio::buffer_copy(buffers, boost::asio::buffer(scratch.data(), n));
    kept_.assign(scratch.data() + given, n - given);
    keptAt_ = 0;
    return given;
  }

  template <class MutableBuffers>
  struct ReadOperation {
    ReadAheadStream& stream;
    MutableBuffers buffers;
    bool waited = false;
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (result) {  // completing after the post below
        self.complete(result->first, result->second);
        return;
      }
      std::size_t n = 0;
      if (!ec && boost::asio::buffer_size(buffers) > 0) {
        if (stream.kept() > 0) {
          n = stream.take(buffers);
        } else {
          n = stream.receive(buffers, ec);
          if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            waited = true;
            stream.socket().async_wait(boost::asio::socket_base::wait_read, std::move(self));
            return;
          }
        }
      }
      if (!waited) {
        // Done at once: the handler still runs outside the initiating call.
        result.emplace(ec, n);
        boost::asio::post(stream.get_executor(), std::move(self));
        return;
      }
      self.complete(ec, n);
    }
  };

  std::string kept_;
  std::size_t keptAt_ = 0;
};

// Beast's customization points, found by argument-dependent lookup: the TCP
// stream's (what is kept unread is dropped with the connection).
inline void teardown(boost::beast::role_type role, ReadAheadStream& stream, boost::system::error_code& ec) {
  tarnwick::teardown(role, static_cast<TcpStream&>(stream), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream& stream, TeardownHandler&& handler) {
  tarnwick::async_teardown(role, static_cast<TcpStream&>(stream), std::forward<TeardownHandler>(handler));
}

}  // namespace tarnwick::hub
