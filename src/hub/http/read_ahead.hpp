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

#include <array>
#include <cstddef>
#include <cstdint>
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

  // A whole WebSocket message has arrived that the next read of the
  // connection returns without waiting for the network: a data message
  // ended in the bytes not yet given to the reader (the reader's message
  // ends there at the latest).
  bool messageWaiting() const { return frames_.lastMessageEnd() + kept() > frames_.received(); }

  // Follows the frame boundaries of a WebSocket byte stream, fed in order
  // and in pieces of any size, without looking into the payloads.
  class FrameScan {
   public:
    void feed(const unsigned char* p, std::size_t n) {
      while (n > 0) {
        if (skip_ > 0) {
          const std::size_t take = skip_ < n ? static_cast<std::size_t>(skip_) : n;
          skip_ -= take;
          offset_ += take;
          p += take;
          n -= take;
          if (skip_ == 0) frameEnded();
          continue;
        }
        head_[headLength_++] = *p++;
        --n;
        ++offset_;
        if (headLength_ < 2) continue;
        const unsigned length7 = head_[1] & 0x7Fu;
        const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        if (headLength_ < 2 + extended + ((head_[1] & 0x80u) ? 4 : 0)) continue;
        std::uint64_t length = length7;
        if (extended > 0) {
          length = 0;
          for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | head_[2 + i];
        }
        headLength_ = 0;
        // FIN on a data frame (text, binary or continuation): a message ends.
        endsMessage_ = (head_[0] & 0x80u) && (head_[0] & 0x0Fu) < 8;
        skip_ = length;
        if (skip_ == 0) frameEnded();
      }
    }
    // Where in the stream the last whole data message seen ends (0: none).
    std::uint64_t lastMessageEnd() const { return lastMessageEnd_; }
    // The bytes fed so far.
    std::uint64_t received() const { return offset_; }

   private:
    void frameEnded() {
      if (endsMessage_) lastMessageEnd_ = offset_;
    }

    std::array<unsigned char, 14> head_{};
    std::size_t headLength_ = 0;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to come
    std::uint64_t offset_ = 0;
    std::uint64_t lastMessageEnd_ = 0;
    bool endsMessage_ = false;
  };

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
    frames_.feed(reinterpret_cast<const unsigned char*>(scratch.data()), n);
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
  FrameScan frames_;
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
