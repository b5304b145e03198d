#include "hub/http/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "net/beast_websocket.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsStream::State {
  State(tcp::socket s, SSL* t) : socket(std::move(s)), ssl(t), timer(socket.get_executor()) {}
  ~State() { SSL_free(ssl); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  tcp::socket socket;
  SSL* ssl;
  asio::steady_timer timer;
  bool timedOut = false;
};

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context) {
  SSL* ssl = SSL_new(context.native_handle());
  state_ = std::make_shared<State>(std::move(socket), ssl);
  error_code ec;
  state_->socket.non_blocking(true, ec);
  if (!ssl || ec || SSL_set_fd(ssl, static_cast<int>(state_->socket.native_handle())) != 1) {
    // Every operation then fails at once.
    state_->socket.close(ec);
    return;
  }
  SSL_set_accept_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without a close notification ends the stream like
  // one that sends it: WebSocket and HTTP frame their own messages, so a
  // cut is noticed where it matters.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

TlsStream::executor_type TlsStream::get_executor() { return state_->socket.get_executor(); }
tcp::socket& TlsStream::socket() { return state_->socket; }
tcp::socket& TlsStream::socketOf(State& state) { return state.socket; }

void TlsStream::expires_after(std::chrono::steady_clock::duration limit) {
  state_->timer.expires_after(limit);
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](error_code ec) {
    if (ec) return;
    if (auto state = weak.lock()) {
      state->timedOut = true;
      state->socket.close(ec);
    }
  });
}

void TlsStream::expires_never() { state_->timer.cancel(); }

void TlsStream::close() {
  error_code ec;
  state_->socket.close(ec);
}

TlsStream::Attempt TlsStream::attempt(State& state, Step step, void* data, std::size_t size) {
  Attempt a;
  if (!state.socket.is_open()) {
    a.Outcome = Attempt::Failed;
    a.Error = finalError(state, asio::error::bad_descriptor);
    return a;
  }
  if ((step == Step::Read || step == Step::Write) && size == 0) return a;
  ERR_clear_error();
  int r = 0;
  switch (step) {
    case Step::Handshake: r = SSL_do_handshake(state.ssl); break;
    case Step::Read: r = SSL_read_ex(state.ssl, data, size, &a.Bytes); break;
    case Step::Write: r = SSL_write_ex(state.ssl, data, size, &a.Bytes); break;
    case Step::Shutdown:
      r = SSL_shutdown(state.ssl);
      // 0: the notification is sent and the peer's is not awaited.
      if (r == 0) r = 1;
      break;
  }
  if (r > 0) return a;
  a.Bytes = 0;
  const int reason = SSL_get_error(state.ssl, r);
  switch (reason) {
    case SSL_ERROR_WANT_READ: a.Outcome = Attempt::WaitRead; return a;
    case SSL_ERROR_WANT_WRITE: a.Outcome = Attempt::WaitWrite; return a;
    case SSL_ERROR_ZERO_RETURN: a.Error = asio::error::eof; break;
    case SSL_ERROR_SYSCALL:
      a.Error = errno != 0 ? error_code(errno, boost::system::system_category()) : error_code(asio::error::eof);
      break;
    default: a.Error = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()); break;
  }
  a.Outcome = Attempt::Failed;
  a.Error = finalError(state, a.Error);
  return a;
}

TlsStream::error_code TlsStream::finalError(State& state, error_code ec) {
  return state.timedOut ? error_code(boost::beast::error::timeout) : ec;
}

asio::awaitable<void> TlsStream::teardown(boost::beast::role_type role) {
  // Bounded like the rest: the peer may not read at all.
  expires_after(kTeardownLimit);
  co_await async_shutdown(asio::as_tuple(asio::use_awaitable));
  error_code ec;
  if (role == boost::beast::role_type::server) state_->socket.shutdown(tcp::socket::shutdown_send, ec);
  for (;;) {
    char discard[4096];
    auto [readError, n] = co_await state_->socket.async_read_some(asio::buffer(discard),
                                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (readError) break;
  }
  expires_never();
  close();
}

void beast_close_socket(TlsStream& stream) { stream.close(); }

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

}  // namespace tarnwick::hub
