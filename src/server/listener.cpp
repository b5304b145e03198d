#include "server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "net/beast_websocket.hpp"
#include "server/web.hpp"
#include "support/format.hpp"
#include "support/logger.hpp"
#include "support/runtime.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The URL path of a request target, percent-decoding applied; nothing when
// the target is not a URL.
std::optional<std::string> requestPath(std::string_view target) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

http::response<http::string_body> textResponse(http::status status, const http::request_header<>& request,
                                               std::string body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();  // keeps Content-Length
  return response;
}

bool refuseForOrigin(const ListenerOptions& options, const http::request_header<>& request,
                     std::string& why) {
  if (!options.RefuseBrowserOrigins) return false;
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return false;
  why = "request Origin " + quote(origin->value()) +
        " refused: authentication is disabled (--insecure), so browser pages may not connect";
  return true;
}

// Accepted connections that have not authenticated yet, and the refusals
// once there are too many.
struct Admission {
  std::size_t pending = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusal;
};

// Refusals less than this far apart belong to one burst, logged once.
constexpr std::chrono::seconds kRefusalBurstGap{60};

// One pending connection's place in the count, given back when the peer
// authenticates or the connection ends, whichever comes first.
class PendingSlot {
 public:
  explicit PendingSlot(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {
    ++admission_->pending;
  }
  ~PendingSlot() { release(); }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  void release() {
    if (!held_) return;
    held_ = false;
    --admission_->pending;
  }

 private:
  std::shared_ptr<Admission> admission_;
  bool held_ = true;
};

struct Listening {
  ListenerOptions options;
  WebSocketHandler handler;
};

// Answers a plain request at once, whether or not a body follows, then closes
// the connection: any body is read and discarded during the closing (for a
// bounded time), so the peer receives the answer whole rather than a reset.
asio::awaitable<void> answerAndClose(TcpStream& stream, http::response<http::string_body>& response) {
  response.keep_alive(false);
  auto [writeError, written] = co_await http::async_write(stream, response, use_tuple);
  (void)written;
  if (writeError) {
    stream.close();
    co_return;
  }
  co_await detail::drainAndClose(beast::role_type::server, stream);
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Listening> listening,
                                      std::shared_ptr<PendingSlot> slot) {
  const ListenerOptions& options = listening->options;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // keystrokes go out at once
  // Peers that vanish without a word are noticed on idle connections too.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  TcpStream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // a body is never read, so its size does not matter
    stream.expires_after(options.HeaderReadLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    stream.expires_never();
    if (ec) {
      // A timeout or a closed connection ends quietly; a malformed request
      // is answered before the connection is closed.
      if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
          ec != asio::error::eof && ec != asio::error::connection_reset) {
        http::request_header<> none;
        auto response = textResponse(http::status::bad_request, none, "400 Bad Request\n");
        co_await answerAndClose(stream, response);
      } else {
        stream.close();
      }
      co_return;
    }
    const auto& request = parser.get();

    auto upgrade = request.find(http::field::upgrade);
    if (upgrade != request.end() && !upgrade->value().empty()) {
      std::string why;
      if (refuseForOrigin(options, request, why)) {
        logger::print("ws accept: " + why);
        auto response = textResponse(http::status::forbidden, request, why + "\n");
        co_await answerAndClose(stream, response);
        co_return;
      }
      auto connection = std::make_shared<PlainWebSocket>(std::move(stream));
      connection->keepAlivePings(options.PingAfter);
      // Beast answers a request that is not a valid handshake with an HTTP
      // error status itself.
      auto [acceptError] = co_await connection->stream().async_accept(request, use_tuple);
      if (acceptError) {
        logger::print("ws accept: " + acceptError.message());
        connection->drop();
        co_return;
      }
      std::function<void()> authenticated = [slot] { slot->release(); };
      co_await listening->handler(connection, std::move(authenticated));
      co_return;
    }

    auto path = requestPath(request.target());
    std::optional<http::response<http::string_body>> page;
    if (path && options.ServeWebPage) page = webPageResponse(request, *path);
    auto response = page   ? std::move(*page)
                    : path ? textResponse(http::status::ok, request,
                                          "tarnwick-agent \u2014 websocket endpoint at " + *path + "\n")
                           : textResponse(http::status::bad_request, request, "400 Bad Request\n");
    // A request that announces a body is answered without waiting for it,
    // and its connection closed. One without a body may be followed by more.
    if (!path || !request.keep_alive() || !parser.is_done()) {
      co_await answerAndClose(stream, response);
      co_return;
    }
    response.keep_alive(true);
    auto [writeError, written] = co_await http::async_write(stream, response, use_tuple);
    (void)written;
    if (writeError) {
      stream.close();
      co_return;
    }
  }
}

bool acceptorUnusable(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument;
}

}  // namespace

Result<tcp::acceptor> listenTCP(std::int64_t port, bool loopbackOnly) {
  auto host = loopbackOnly ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  std::string address = host.to_string() + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return fail("listen tcp: address " + address + ": invalid port");
  tcp::acceptor acceptor(ioContext());
  tcp::endpoint endpoint(host, static_cast<unsigned short>(port));
  boost::system::error_code ec;
  auto failed = [&](std::string_view step) {
    return fail(Error("listen tcp " + address + ": " + std::string(step) + ": " + ec.message(),
                      std::error_code(ec)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return failed("listen");
  return acceptor;
}

asio::awaitable<Error> serveHTTP(tcp::acceptor& acceptor, ListenerOptions options, WebSocketHandler handler) {
  auto executor = acceptor.get_executor();
  auto listening = std::make_shared<const Listening>(Listening{std::move(options), std::move(handler)});
  auto admission = std::make_shared<Admission>();
  const std::size_t maxPending = listening->options.MaxPending;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (acceptorUnusable(ec)) co_return errorFromCode(ec);
      // Running out of descriptors or memory passes; wait a little and go on.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logger::print("accept: " + ec.message() + "; retrying in " + formatDuration(backoff));
      asio::steady_timer pause(executor, backoff);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (admission->pending >= maxPending) {
      // Like an SSH server's limit on unauthenticated connections: whoever
      // opens connections and never authenticates cannot hold more.
      auto now = std::chrono::steady_clock::now();
      if (!admission->lastRefusal || now - *admission->lastRefusal >= kRefusalBurstGap) {
        logger::print("accept: " + std::to_string(maxPending) +
                      " connections have not authenticated yet; refusing new ones");
      }
      admission->lastRefusal = now;
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto slot = std::make_shared<PendingSlot>(admission);
    asio::co_spawn(executor, serveConnection(std::move(socket), listening, std::move(slot)),
                   LogFailure("connection"));
  }
}

}  // namespace tarnwick
