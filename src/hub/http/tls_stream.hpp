// The hub's TLS stream: OpenSSL on the socket itself, waiting for the
// socket's readiness between calls. Asio's own TLS stream keeps two record
// buffers and a BIO pair (some 68 KiB) for a connection's whole life; this
// one lets OpenSSL read and write the socket directly and give its record
// buffers back while idle (SSL_MODE_RELEASE_BUFFERS), so an idle link holds
// little more than its SSL object. The hub holds thousands of idle links.
//
// It is its own lowest layer (there is no TCP stream under it to reach
// past): the time limits (expires_after, expires_never), socket() and
// close() that the hub and Beast's WebSocket stream use are its own, and so
// are the WebSocket teardown functions below.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct ssl_st;

namespace tarnwick::hub {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // A server-side stream on an accepted socket; the context is referenced
  // by the connection (a reloaded certificate does not affect it).
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor();
  boost::asio::ip::tcp::socket& socket();

  // Operations pending when the time passes (or started after) fail with
  // beast::error::timeout, and the socket is closed, as with beast's TCP
  // stream.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();
  void close();

  template <class Token>
  auto async_handshake(Token&& token) {
    return run(Step::Handshake, {}, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return run(Step::Read, firstBuffer<boost::asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // OpenSSL writes one buffer per call: a sequence of small pieces (a
    // frame's header and its payload) is joined first, so that they leave
    // in one record.
    auto first = firstBuffer<boost::asio::const_buffer>(buffers);
    std::string joined;
    if (first.size() < kJoinedWriteLimit && boost::asio::buffer_size(buffers) > first.size()) {
      joined.resize(std::min(boost::asio::buffer_size(buffers), kJoinedWriteLimit));
      joined.resize(boost::asio::buffer_copy(boost::asio::buffer(joined), buffers));
    }
    return run(Step::Write, first, std::forward<Token>(token), std::move(joined));
  }

  // Sends the close notification (best effort; the peer's is not awaited).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run(Step::Shutdown, {}, std::forward<Token>(token));
  }

  // After a WebSocket close: the close notification, then the TCP teardown
  // (this side's end of stream, the peer's data drained until its end or
  // for a few seconds), then the socket closed.
  boost::asio::awaitable<void> teardown(boost::beast::role_type role);

 private:
  enum class Step { Handshake, Read, Write, Shutdown };
  static constexpr std::size_t kJoinedWriteLimit = 16 << 10;
  struct State;

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // The result of one attempt of a step: done (with the bytes moved), an
  // error, or a wait for the socket to become readable or writable.
  struct Attempt {
    enum Kind { Done, Failed, WaitRead, WaitWrite } Outcome = Done;
    std::size_t Bytes = 0;
    error_code Error;
  };
  static Attempt attempt(State& state, Step step, void* data, std::size_t size);
  static error_code finalError(State& state, error_code ec);

  // One operation: the step is tried, and tried again each time the socket
  // is ready as it asked, until it is done or fails.
  struct Operation {
    State* state;
    Step step;
    boost::asio::const_buffer buffer;
    std::string joined;  // a write's joined pieces (when not empty)
    bool waited = false;
    std::optional<Attempt> result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (result) {  // completing after the post below
        self.complete(result->Error, result->Bytes);
        return;
      }
      if (ec) {
        self.complete(finalError(*state, ec), 0);
        return;
      }
      void* data = const_cast<void*>(joined.empty() ? buffer.data() : joined.data());
      const std::size_t size = joined.empty() ? buffer.size() : joined.size();
      Attempt a = attempt(*state, step, data, size);
      if (a.Outcome == Attempt::WaitRead || a.Outcome == Attempt::WaitWrite) {
        waited = true;
        auto wait = a.Outcome == Attempt::WaitRead ? boost::asio::ip::tcp::socket::wait_read
                                                   : boost::asio::ip::tcp::socket::wait_write;
        socketOf(*state).async_wait(wait, std::move(self));
        return;
      }
      if (!waited) {
        // Done at once: the handler still runs outside the initiating call.
        result = a;
        boost::asio::post(socketOf(*state).get_executor(), std::move(self));
        return;
      }
      self.complete(a.Error, a.Bytes);
    }
  };
  static boost::asio::ip::tcp::socket& socketOf(State& state);

  template <class Token>
  auto run(Step step, boost::asio::const_buffer buffer, Token&& token, std::string joined = {}) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Operation{state_.get(), step, buffer, std::move(joined), false, std::nullopt}, token, socket());
  }

  std::shared_ptr<State> state_;
};

// Beast's customization points, found by argument-dependent lookup.
void beast_close_socket(TlsStream& stream);
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler);

}  // namespace tarnwick::hub

#include <boost/asio/co_spawn.hpp>

namespace tarnwick::hub {

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  boost::asio::co_spawn(stream.get_executor(), stream.teardown(role),
                        [h = std::forward<TeardownHandler>(handler)](std::exception_ptr) mutable {
                          std::move(h)(boost::system::error_code{});
                        });
}

}  // namespace tarnwick::hub
