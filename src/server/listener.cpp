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

#include <exception>
#include <string>

#include "server/beast_websocket.hpp"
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

asio::awaitable<void> writeResponse(beast::tcp_stream& stream, http::response<http::string_body>& response) {
  auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
  (void)n;
  (void)ec;  // a client that went away needs no answer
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

struct Listening {
  ListenerOptions options;
  WebSocketHandler handler;
};

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Listening> listening) {
  const ListenerOptions& options = listening->options;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // keystrokes go out at once
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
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
        response.keep_alive(false);
        co_await writeResponse(stream, response);
      }
      stream.close();
      co_return;
    }
    const auto& request = parser.get();

    auto upgrade = request.find(http::field::upgrade);
    if (upgrade != request.end() && !upgrade->value().empty()) {
      std::string why;
      if (refuseForOrigin(options, request, why)) {
        logger::print("ws accept: " + why);
        auto response = textResponse(http::status::forbidden, request, why + "\n");
        response.keep_alive(false);
        co_await writeResponse(stream, response);
        stream.close();
        co_return;
      }
      auto connection = std::make_shared<PlainWebSocket>(std::move(stream));
      // Beast answers a request that is not a valid handshake with an HTTP
      // error status itself.
      auto [acceptError] = co_await connection->stream().async_accept(request, use_tuple);
      if (acceptError) {
        logger::print("ws accept: " + acceptError.message());
        connection->drop();
        co_return;
      }
      co_await listening->handler(connection);
      co_return;
    }

    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)bodyBytes;
      if (bodyError) {
        stream.close();
        co_return;
      }
    }
    auto path = requestPath(request.target());
    auto response = path ? textResponse(http::status::ok, request,
                                        "tarnwick-agent \u2014 websocket endpoint at " + *path + "\n")
                         : textResponse(http::status::bad_request, request, "400 Bad Request\n");
    bool keepAlive = path && request.keep_alive();
    response.keep_alive(keepAlive);
    auto [writeError, written] = co_await http::async_write(stream, response, use_tuple);
    (void)written;
    if (writeError || !keepAlive) {
      boost::system::error_code shutdownError;
      stream.socket().shutdown(tcp::socket::shutdown_send, shutdownError);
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

Result<tcp::acceptor> listenTCP(std::int64_t port) {
  std::string address = "0.0.0.0:" + std::to_string(port);
  if (port < 0 || port > 65535) return fail("listen tcp: address " + address + ": invalid port");
  tcp::acceptor acceptor(ioContext());
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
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
    asio::co_spawn(executor, serveConnection(std::move(socket), listening),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       logger::print(std::string("connection: ") + e.what());
                     } catch (...) {
                       logger::print("connection: unknown exception");
                     }
                   });
  }
}

}  // namespace tarnwick
