#include "server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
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

// With the browser page served, a text answer must never be taken for a
// page (or a script) of the page's origin, whatever path it names.
template <class Fields>
void hardenTextAnswer(const ListenerOptions& options, http::header<false, Fields>& response) {
  if (!options.ServeWebPage) return;
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", kTextContentSecurityPolicy);
}

http::response<http::string_body> textResponse(const ListenerOptions& options, http::status status,
                                               const http::request_header<>& request, std::string body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  hardenTextAnswer(options, response);
  response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();  // keeps Content-Length
  return response;
}

// Whether an upgrade request's "Origin" shuts it out; why goes to the log
// and the answer.
bool refuseForOrigin(const ListenerOptions& options, const http::request_header<>& request,
                     std::string& why) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return false;
  if (options.RefuseBrowserOrigins) {
    why = "request Origin " + quote(origin->value()) +
          " refused: authentication is disabled (--insecure), so browser pages may not connect";
    return true;
  }
  if (!options.ServeWebPage) return false;
  // The page's own origin: it was loaded over plain HTTP from the address the
  // browser now connects to, which the browser names in "Host".
  auto host = request.find(http::field::host);
  if (host != request.end() && beast::iequals(origin->value(), "http://" + std::string(host->value()))) {
    return false;
  }
  why = "request Origin " + quote(origin->value()) + " refused: only the page this agent serves may connect";
  return true;
}

// Refusals less than this far apart belong to one burst, logged once.
constexpr std::chrono::seconds kRefusalBurstGap{60};

// Accepted connections that have not authenticated yet, kept-alive plain
// HTTP connections waiting for their next request, and the refusals once
// there are too many pending ones.
struct Admission {
  std::size_t maxPending = 0;
  std::size_t pending = 0;
  std::size_t idle = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRefusal;

  // Counts one more pending connection, or refuses it when maxPending are
  // pending already; the first refusal of a burst is logged.
  bool admit() {
    if (pending < maxPending) {
      ++pending;
      return true;
    }
    // Like an SSH server's limit on unauthenticated connections: whoever
    // opens connections and never authenticates cannot hold more.
    auto now = std::chrono::steady_clock::now();
    if (!lastRefusal || now - *lastRefusal >= kRefusalBurstGap) {
      logger::print("accept: " + std::to_string(maxPending) +
                    " connections have not authenticated yet; refusing new ones");
    }
    lastRefusal = now;
    return false;
  }
};

// One connection's place in the pending count: taken when it is accepted and
// whenever a kept-alive connection's next request arrives; given back when
// the peer authenticates, when a kept-alive connection goes idle, or when the
// connection ends.
class PendingSlot {
 public:
  explicit PendingSlot(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {}
  ~PendingSlot() { release(); }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  // False when the pending connections are at the limit.
  bool take() {
    if (!held_) held_ = admission_->admit();
    return held_;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    --admission_->pending;
  }
  Admission& admission() { return *admission_; }

 private:
  std::shared_ptr<Admission> admission_;
  bool held_ = false;
};

struct Listening {
  ListenerOptions options;
  WebSocketHandler handler;
};

// Answers a plain request at once, whether or not a body follows, then closes
// the connection: any body is read and discarded during the closing (for a
// bounded time), so the peer receives the answer whole rather than a reset.
// Writes one answer within the time limit; false (with the connection
// closed) when it could not be written whole in time.
asio::awaitable<bool> writeAnswer(TcpStream& stream, const ListenerOptions& options,
                                  http::response<http::string_body>& response) {
  stream.expires_after(options.ResponseWriteLimit);
  auto [writeError, written] = co_await http::async_write(stream, response, use_tuple);
  (void)written;
  stream.expires_never();
  if (writeError) stream.close();
  co_return !writeError;
}

asio::awaitable<void> answerAndClose(TcpStream& stream, const ListenerOptions& options,
                                     http::response<http::string_body>& response) {
  response.keep_alive(false);
  // Awaited into a variable: with the co_await inside the if condition,
  // GCC 12 built code that stopped the process with an illegal instruction.
  bool written = co_await writeAnswer(stream, options, response);
  if (!written) co_return;
  co_await detail::drainAndClose(beast::role_type::server, stream);
}

// A kept-alive connection with nothing more to answer: it waits for its next
// request without counting as pending (but as idle), for a short time. True
// when the next request has begun to arrive and the connection has its
// pending place again; otherwise the connection is closed.
asio::awaitable<bool> awaitNextRequest(TcpStream& stream, beast::flat_buffer& buffer, const ListenerOptions& options,
                                       PendingSlot& slot) {
  Admission& admission = slot.admission();
  slot.release();
  ++admission.idle;
  stream.expires_after(options.KeepAliveIdle);
  auto [readError, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
  stream.expires_never();
  --admission.idle;
  buffer.commit(n);
  if (readError || !slot.take()) {
    stream.close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Listening> listening,
                                      std::shared_ptr<PendingSlot> slot) {
  Admission& admission = slot->admission();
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
        auto response = textResponse(options, http::status::bad_request, none, "400 Bad Request\n");
        co_await answerAndClose(stream, options, response);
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
        auto response = textResponse(options, http::status::forbidden, request, why + "\n");
        co_await answerAndClose(stream, options, response);
        co_return;
      }
      auto connection = std::make_shared<PlainWebSocket>(std::move(stream));
      connection->keepAlivePings(options.PingAfter);
      // Beast's own answer to a request that is not a valid handshake is
      // text as well.
      if (options.ServeWebPage) {
        connection->stream().set_option(
            beast::websocket::stream_base::decorator([options](beast::websocket::response_type& response) {
              if (response.result() != http::status::switching_protocols) hardenTextAnswer(options, response);
            }));
      }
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
                    : path ? textResponse(options, http::status::ok, request,
                                          "tarnwick-agent \u2014 websocket endpoint at " + *path + "\n")
                           : textResponse(options, http::status::bad_request, request, "400 Bad Request\n");
    // A request that announces a body is answered without waiting for it,
    // and its connection closed. One without a body may be followed by more,
    // while there is room for one more idle connection.
    if (!path || !request.keep_alive() || !parser.is_done() || admission.idle >= admission.maxPending) {
      co_await answerAndClose(stream, options, response);
      co_return;
    }
    response.keep_alive(true);
    bool written = co_await writeAnswer(stream, options, response);
    if (!written) co_return;
    // A request sent before this answer was read is answered next; otherwise
    // the connection waits for one.
    if (buffer.size() == 0) {
      bool next = co_await awaitNextRequest(stream, buffer, options, *slot);
      if (!next) co_return;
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
  admission->maxPending = listening->options.MaxPending;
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
    auto slot = std::make_shared<PendingSlot>(admission);
    if (!slot->take()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(executor, serveConnection(std::move(socket), listening, std::move(slot)),
                   LogFailure("connection"));
  }
}

}  // namespace tarnwick
