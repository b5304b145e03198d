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

#include <algorithm>
#include <charconv>
#include <functional>

#include "hub/http/read_ahead.hpp"
#include "hub/http/tls_stream.hpp"
#include "net/beast_websocket.hpp"
#include "platform/limits.hpp"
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
// Descriptors kept out of the connection cap.
constexpr std::size_t kDescriptorReserve = 64;

template <class Stream>
constexpr bool isTls() {
  return std::is_same_v<Stream, TlsStream>;
}

// An address as text, IPv4-mapped IPv6 addresses as IPv4.
asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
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

// Runs an upgraded connection; serve (and what it holds) lives as long, the
// count of open connections counts it meanwhile, and it keeps its place
// under the caps.
asio::awaitable<void> serveConnection(std::function<asio::awaitable<void>(std::shared_ptr<WebSocketConnection>)> serve,
                                      std::shared_ptr<WebSocketConnection> connection, std::size_t& open, [[maybe_unused]] Server::Slot slot) {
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

bool AddressRange::contains(const asio::ip::address& candidate) const {
  const asio::ip::address address = plainAddress(candidate);
  if (address.is_v4() != First.is_v4()) return false;
  auto matches = [&](const auto& a, const auto& b) {
    for (unsigned bit = 0; bit < PrefixLength; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return matches(address.to_v4().to_bytes(), First.to_v4().to_bytes());
  return matches(address.to_v6().to_bytes(), First.to_v6().to_bytes());
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  const std::string whole(text);
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return fail("address range " + whole + ": not an IP address");
  AddressRange range{plainAddress(address), 0};
  const unsigned longest = range.First.is_v4() ? 32 : 128;
  range.PrefixLength = longest;
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    auto [end, bad] = std::from_chars(bits.data(), bits.data() + bits.size(), range.PrefixLength);
    if (bad != std::errc() || end != bits.data() + bits.size() || bits.empty() || range.PrefixLength > longest) {
      return fail("address range " + whole + ": bad prefix length");
    }
  }
  return range;
}

Server::Slot::Slot(Server& server, std::string key) : server_(&server), key_(std::move(key)) {
  ++server_->accepted_;
  if (!key_.empty()) ++server_->acceptedFrom_[key_];
}

Server::Slot::~Slot() {
  if (server_ == nullptr) return;
  --server_->accepted_;
  if (key_.empty()) return;
  auto found = server_->acceptedFrom_.find(key_);
  if (found != server_->acceptedFrom_.end() && --found->second == 0) server_->acceptedFrom_.erase(found);
}

Server::Server(Hub& hub, ServerOptions options) : hub_(hub), options_(std::move(options)) {}

bool Server::trustedProxy(const asio::ip::address& address) const {
  return std::ranges::any_of(options_.TrustedProxies, [&](const AddressRange& r) { return r.contains(address); });
}

void Server::placeRequest(Request& request, const std::string& peer) const {
  request.Address = peer;
  boost::system::error_code ec;
  auto peerAddress = asio::ip::make_address(peer, ec);
  if (ec || !trustedProxy(peerAddress)) return;
  if (request.header("X-Forwarded-Proto") == "https") request.Secure = true;
  // Hops are appended as the request passes each proxy: from the right,
  // the first one that is not a trusted proxy is the client. (A client
  // may write anything to the left of that; it is never read.)
  std::string_view hops = request.header("X-Forwarded-For");
  while (!hops.empty()) {
    auto comma = hops.rfind(',');
    std::string_view hop = trimmed(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
    hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
    auto address = asio::ip::make_address(std::string(hop), ec);
    if (ec) return;  // not an address: the last good one stands
    request.Address = plainAddress(address).to_string();
    if (!trustedProxy(address)) return;
  }
}

Result<> Server::start() {
  // Each connection takes a descriptor: the cap stays below what the
  // process may open, leaving room for the store, files and the accept.
  maxConnections_ = options_.MaxConnections;
  if (auto files = platform::openFileLimit(); files && *files > 2 * kDescriptorReserve) {
    maxConnections_ = std::min(maxConnections_, *files - kDescriptorReserve);
  }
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
    const auto peerAddress = plainAddress(socket.remote_endpoint(ignored).address());
    std::string peer = peerAddress.to_string();
    // Past a cap the connection is closed at once: it holds nothing, and
    // the hub keeps descriptors and memory for those within.
    std::string key = trustedProxy(peerAddress) ? std::string() : addressKey(peer);
    if (accepted_ >= maxConnections_ ||
        (!key.empty() && acceptedFrom_.contains(key) && acceptedFrom_[key] >= options_.MaxConnectionsPerAddress)) {
      socket.close(ignored);
      continue;
    }
    Slot slot(*this, std::move(key));
    socket.set_option(tcp::no_delay(true), ignored);  // relayed keystrokes go on at once
    if (tls_) {
      asio::co_spawn(ioContext(), serveTls(std::move(socket), std::move(peer), std::move(slot)),
                     LogFailure("[hub] connection"));
    } else {
      asio::co_spawn(ioContext(), serve(TcpStream(std::move(socket)), std::move(peer), std::move(slot)),
                     LogFailure("[hub] connection"));
    }
  }
}

asio::awaitable<void> Server::serveTls(tcp::socket socket, std::string peer, Slot slot) {
  TlsStream stream(std::move(socket), *tls_);
  stream.expires_after(kTlsHandshakeLimit);
  auto [ec, n] = co_await stream.async_handshake(use_tuple);
  (void)n;
  stream.expires_never();
  if (ec) co_return;
  co_await serve(std::move(stream), std::move(peer), std::move(slot));
}

template <class Stream>
asio::awaitable<void> Server::serve(Stream stream, std::string peer, Slot slot) {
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
    request.Secure = isTls<Stream>();
    placeRequest(request, peer);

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
      asio::co_spawn(ioContext(),
                     serveConnection(std::move(upgrade.Serve), std::move(ws), openConnections_, std::move(slot)),
                     LogFailure("[hub] connection"));
      co_return;
    }

    Reply reply = co_await hub_.handle(request);
    const bool keepAlive = request.Message.keep_alive();
    auto res = toResponse(reply, request.Message.version(), keepAlive);
    // Served over TLS: browsers are to come back over TLS only.
    if constexpr (isTls<Stream>()) res.set("Strict-Transport-Security", "max-age=31536000");
    beast::get_lowest_layer(stream).expires_after(kWriteLimit);
    auto [writeError, written] = co_await http::async_write(stream, res, use_tuple);
    (void)written;
    beast::get_lowest_layer(stream).expires_never();
    if (writeError || !keepAlive) co_return;
  }
}

}  // namespace tarnwick::hub
