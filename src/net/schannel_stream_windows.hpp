// TLS over a TCP stream with Schannel (SSPI), as an asynchronous stream that
// Beast's WebSocket and HTTP code can sit on. The client handshake sends
// the host name (SNI) and checks the server's chain against the Windows
// certificate store and its certificate against the host name
// (CertGetCertificateChain, CertVerifyCertificateChainPolicy with the SSL
// policy), as WinHTTP does; revocation is not checked (WinHTTP's default).
//
// One read and one write may be pending at a time, both on the stream's
// executor's single thread. Handshake messages that the server sends after
// the handshake (TLS 1.3 session tickets, key updates) are taken by the
// read; an answer they call for is written between records.
#pragma once

#include "platform/process_windows.hpp"

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// (SCH_CREDENTIALS and TLS_PARAMETERS, which need UNICODE_STRING.)
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <security.h>
#include <schannel.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "net/beast_websocket.hpp"
#include "net/http_url.hpp"
#include "support/error.hpp"

namespace tarnwick::net {

class SchannelStream {
 public:
  using executor_type = TcpStream::executor_type;
  using next_layer_type = TcpStream;

  explicit SchannelStream(const executor_type& executor);
  ~SchannelStream();
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  TcpStream& next_layer() { return next_; }

  // The client handshake on the connected next layer, and the check of the
  // server's certificate for url's host. Errors read "tls: ...".
  boost::asio::awaitable<Result<>> handshake(const EndpointURL& url);

  // Sends TLS's close_notify (best effort; the caller closes the socket).
  boost::asio::awaitable<void> shutdown();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          std::vector<boost::asio::mutable_buffer> target(boost::asio::buffer_sequence_begin(buffers),
                                                          boost::asio::buffer_sequence_end(buffers));
          start(readSome(std::move(target)), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          std::vector<boost::asio::const_buffer> source(boost::asio::buffer_sequence_begin(buffers),
                                                        boost::asio::buffer_sequence_end(buffers));
          start(writeSome(std::move(source)), std::move(handler));
        },
        token, buffers);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  template <class Handler>
  void start(boost::asio::awaitable<Outcome> operation, Handler handler) {
    boost::asio::co_spawn(get_executor(), std::move(operation),
                          [handler = std::move(handler)](std::exception_ptr e, Outcome outcome) mutable {
                            if (e) outcome = {boost::asio::error::fault, 0};
                            std::move(handler)(outcome.first, outcome.second);
                          });
  }

  boost::asio::awaitable<Outcome> readSome(std::vector<boost::asio::mutable_buffer> target);
  boost::asio::awaitable<Outcome> writeSome(std::vector<boost::asio::const_buffer> source);
  // Writes bytes whole, one writer at a time (records and handshake
  // answers never interleave).
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string bytes);
  // More encrypted bytes from the peer; an error at its end of stream.
  boost::asio::awaitable<boost::system::error_code> receive();
  // One step of the handshake with what has been received (no input on
  // the first call); sends what it produces. Returns the SSPI status.
  boost::asio::awaitable<SECURITY_STATUS> handshakeStep(bool first, boost::system::error_code& sent);
  Result<> checkCertificate(const EndpointURL& url);

  TcpStream next_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  std::wstring target_;  // the host name handed to Schannel (SNI); empty for addresses
  SecPkgContext_StreamSizes sizes_{};
  std::string received_;  // encrypted bytes not yet decrypted
  std::string plain_;     // decrypted bytes not yet read
  std::size_t plainAt_ = 0;
  bool peerClosed_ = false;  // close_notify arrived
  bool writing_ = false;
  boost::asio::steady_timer writerWait_;  // cancelled when the writer finishes
};

// Found by argument-dependent lookup from Beast's WebSocket close paths:
// close_notify, then the TCP teardown.
void teardown(boost::beast::role_type role, SchannelStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SchannelStream& stream, TeardownHandler&& handler) {
  auto work = [](boost::beast::role_type role, SchannelStream& stream) -> boost::asio::awaitable<void> {
    co_await stream.shutdown();
    co_await detail::drainAndClose(role, stream.next_layer());
  };
  boost::asio::co_spawn(stream.get_executor(), work(role, stream),
                        [h = std::forward<TeardownHandler>(handler)](std::exception_ptr) mutable {
                          std::move(h)(boost::system::error_code{});
                        });
}

}  // namespace tarnwick::net
