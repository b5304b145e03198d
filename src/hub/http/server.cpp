#include "hub/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>

#include <charconv>
#include <functional>

#include "hub/http/read_ahead.hpp"
#include "hub/http/tls_stream.hpp"
#include "net/beast_websocket.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request's headers and body must arrive within this time, and be no
// larger than these sizes; an idle keep-alive connection waits as long.
constexpr auto kRequestLimit = 10s;
constexpr std::size_t kHeaderLimit = 16 << 10;
constexpr std::size_t kBodyLimit = 64 << 10;
constexpr auto kWriteLimit = 30s;
constexpr auto kTlsHandshakeLimit = 10s;
// A silent WebSocket peer is pinged after this long, and dropped after as
// long again.
constexpr auto kPingAfter = 30s;

template <class Stream>
constexpr bool isTls() {
  return std::is_same_v<Stream, TlsStream>;
}

bool loopback(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

std::string lastHop(std::string_view forwardedFor) {
  auto comma = forwardedFor.rfind(',');
  std::string_view hop = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
  while (!hop.empty() && hop.front() == ' ') hop.remove_prefix(1);
  while (!hop.empty() && hop.back() == ' ') hop.remove_suffix(1);
  return std::string(hop);
}

http::response<http::string_body> toResponse(const Reply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> res(static_cast<http::status>(reply.Status), version);
  res.set(http::field::content_type, reply.ContentType);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // Answers that are no page load nothing: they get the strictest policy.
  res.set("Content-Security-Policy", "default-src 'none'");
  for (const auto& [name, value] : reply.Headers) res.set(name, value);
  res.body() = reply.Body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// Runs an upgraded connection; serve (and what it holds) lives as long, and
// the count of open connections counts it meanwhile.
asio::awaitable<void> serveConnection(std::function<asio::awaitable<void>(std::shared_ptr<WebSocketConnection>)> serve,
                                      std::shared_ptr<WebSocketConnection> connection, std::size_t& open) {
  ++open;
  struct Uncount {
    std::size_t& open;
    ~Uncount() { --open; }
  } uncount{open};
  co_await serve(std::move(connection));
}

Result<std::shared_ptr<ssl::context>> loadTls(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  context->use_certificate_chain_file(cert, ec);
  if (ec) return fail("TLS certificate " + cert + ": " + ec.message());
  context->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return fail("TLS key " + key + ": " + ec.message());
  // Resumption goes by tickets alone: the hub keeps no session per
  // connection in a cache of its own.
  SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
  return context;
}

}  // namespace

Result<tcp::endpoint> parseListenAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address " + std::string(text) + ": want ADDRESS:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail("listen address " + std::string(text) + ": bad port");
  }
  boost::system::error_code bad;
  auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return fail("listen address " + std::string(text) + ": not an IP address");
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Server::Server(Hub& hub, ServerOptions options) : hub_(hub), options_(std::move(options)) {}

Result<> Server::start() {
  if (!options_.TlsCert.empty()) {
    if (auto r = reloadTls(); !r) return r;
  }
  auto acceptor = std::make_unique<tcp::acceptor>(ioContext());
  boost::system::error_code ec;
  const std::string where = options_.Listen.address().to_string() + ":" + std::to_string(options_.Listen.port());
  auto failed = [&](std::string_view step) { return fail("listen tcp " + where + ": " + std::string(step) + ": " + ec.message()); };
  acceptor->open(options_.Listen.protocol(), ec);
  if (ec) return failed("socket");
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(options_.Listen, ec);
  if (ec) return failed("bind");
  acceptor->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return failed("listen");
  acceptor_ = std::move(acceptor);
  return {};
}

tcp::endpoint Server::endpoint() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint();
}

Result<> Server::reloadTls() {
  auto loaded = loadTls(options_.TlsCert, options_.TlsKey);
  if (!loaded) return fail(loaded.error());
  tls_ = std::move(*loaded);
  return {};
}

void Server::stop() {
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

asio::awaitable<void> Server::run() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a little rather than spin.
      backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 5ms : backoff * 2, 1s);
      logger::print("[hub] accept: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer wait(ioContext(), backoff);
      co_await wait.async_wait(use_tuple);
      continue;
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // relayed keystrokes go on at once
    std::string peer = socket.remote_endpoint(ignored).address().to_string();
    if (tls_) {
      asio::co_spawn(ioContext(), serveTls(std::move(socket), std::move(peer)), LogFailure("[hub] connection"));
    } else {
      asio::co_spawn(ioContext(), serve(TcpStream(std::move(socket)), std::move(peer)), LogFailure("[hub] connection"));
    }
  }
}

asio::awaitable<void> Server::serveTls(tcp::socket socket, std::string peer) {
  TlsStream stream(std::move(socket), *tls_);
  stream.expires_after(kTlsHandshakeLimit);
  auto [ec, n] = co_await stream.async_handshake(use_tuple);
  (void)n;
  stream.expires_never();
  if (ec) co_return;
  co_await serve(std::move(stream), std::move(peer));
}

template <class Stream>
asio::awaitable<void> Server::serve(Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kRequestLimit);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)n;
    beast::get_lowest_layer(stream).expires_never();
    if (readError) {
      if (readError == http::error::body_limit || readError == http::error::header_limit) {
        Reply tooLarge = readError == http::error::header_limit ? Reply::error(431, "request headers too large")
                                                                 : Reply::error(413, "request too large");
        auto res = toResponse(tooLarge, 11, false);
        beast::get_lowest_layer(stream).expires_after(kWriteLimit);
        auto [writeError, written] = co_await http::async_write(stream, res, use_tuple);
        (void)written;
        // The rest of the request is still on its way: closing with it
        // unread would reset the connection, and a client still sending
        // would lose the answer. So this side ends its stream and drops
        // what arrives until the client closes (or a few seconds pass).
        if (!writeError) {
          if constexpr (isTls<Stream>()) {
            co_await stream.teardown(beast::role_type::server);
          } else {
            co_await detail::drainAndClose(beast::role_type::server, stream);
          }
        }
      }
      co_return;
    }

    Request request;
    request.Message = parser.release();
    request.Address = peer;
    request.Secure = isTls<Stream>();
    if (options_.BehindProxy && loopback(peer)) {
      if (auto hop = lastHop(request.header("X-Forwarded-For")); !hop.empty()) request.Address = hop;
      if (request.header("X-Forwarded-Proto") == "https") request.Secure = true;
    }

    if (beast::websocket::is_upgrade(request.Message)) {
      Hub::Upgrade upgrade = co_await hub_.upgrade(request);
      if (upgrade.Refusal) {
        auto res = toResponse(*upgrade.Refusal, request.Message.version(), false);
        beast::get_lowest_layer(stream).expires_after(kWriteLimit);
        co_await http::async_write(stream, res, use_tuple);
        co_return;
      }
      using Link = std::conditional_t<isTls<Stream>(), Stream, ReadAheadStream>;
      auto ws = std::make_shared<BeastWebSocket<Link>>(std::move(stream));
      ws->keepAlivePings(kPingAfter);
      ws->stream().set_option(beast::websocket::stream_base::decorator(
          [headers = upgrade.Headers](beast::websocket::response_type& res) {
            for (const auto& [name, value] : headers) res.set(name, value);
          }));
      auto [acceptError] = co_await ws->stream().async_accept(request.Message, use_tuple);
      if (acceptError) co_return;
      // The connection goes on as a task of its own and this one ends: what
      // reading requests took (this frame, the buffer, the request's
      // headers) is not kept for the connection's life. Idle agent links
      // are most of what a hub holds.
      asio::co_spawn(ioContext(), serveConnection(std::move(upgrade.Serve), std::move(ws), openConnections_),
                     LogFailure("[hub] connection"));
      co_return;
    }

    Reply reply = co_await hub_.handle(request);
    const bool keepAlive = request.Message.keep_alive();
    auto res = toResponse(reply, request.Message.version(), keepAlive);
    beast::get_lowest_layer(stream).expires_after(kWriteLimit);
    auto [writeError, written] = co_await http::async_write(stream, res, use_tuple);
    (void)written;
    beast::get_lowest_layer(stream).expires_never();
    if (writeError || !keepAlive) co_return;
  }
}

}  // namespace tarnwick::hub
