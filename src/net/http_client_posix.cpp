// The HTTP client over Boost.Beast and OpenSSL.
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "net/http_url.hpp"
#include "net/beast_websocket.hpp"
#include "support/format.hpp"

namespace tarnwick::net {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<TcpStream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "tarnwick-agent";

// Limits an exchange as a whole: when the time is up, onFire closes what
// is in flight, and every pending operation completes with an error.
struct Watchdog {
  explicit Watchdog(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool fired = false;
  std::function<void()> onFire;

  static std::shared_ptr<Watchdog> start(const asio::any_io_executor& executor,
                                         std::chrono::steady_clock::duration limit) {
    auto dog = std::make_shared<Watchdog>(executor);
    dog->timer.expires_after(limit);
    dog->timer.async_wait([dog](boost::system::error_code ec) {
      if (ec) return;
      dog->fired = true;
      if (auto fire = std::move(dog->onFire)) fire();
    });
    return dog;
  }
  void stop() {
    onFire = nullptr;
    timer.cancel();
  }
};

// What went wrong in the TLS handshake: the certificate check's own reason
// when it was the check that refused the peer.
Error tlsError(SSL* handle, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    return Error(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  return Error("tls: " + ec.message(), std::error_code(ec));
}

// Sends SNI for host names and makes OpenSSL check the certificate against
// the URL's host (a name, or an address literal).
Result<> prepareTls(SSL* handle, const EndpointURL& url) {
  if (url.HostIsIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.Host.c_str()) != 1) {
      return fail("tls: cannot check the address " + url.Host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(handle, url.Host.c_str()) != 1 || SSL_set1_host(handle, url.Host.c_str()) != 1) {
    return fail("tls: cannot check the host name " + url.Host);
  }
  return {};
}

class BeastHttpClient final : public HttpClient {
 public:
  explicit BeastHttpClient(std::chrono::steady_clock::duration limit) : limit_(limit), tls_(ssl::context::tls_client) {
    // The trust store: the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    tls_.set_verify_mode(ssl::verify_peer);
  }

  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
    auto url = parseEndpointURL(request.URL, false);
    if (!url) co_return fail(url.error());
    auto executor = co_await asio::this_coro::executor;
    std::string context = request.Method + " " + request.URL;
    if (url->Secure) {
      TlsStream stream(executor, tls_);
      co_return co_await exchange(stream, *url, std::move(request), context);
    }
    TcpStream stream(executor);
    co_return co_await exchange(stream, *url, std::move(request), context);
  }

  asio::awaitable<WebSocketDial> dialWebSocket(std::string url, HeaderList headers) override {
    auto parsed = parseEndpointURL(url, true);
    if (!parsed) co_return WebSocketDial{fail(parsed.error()), 0};
    auto executor = co_await asio::this_coro::executor;
    if (parsed->Secure) {
      auto ws = std::make_shared<BeastWebSocket<TlsStream>>(executor, tls_);
      co_return co_await dial(ws, *parsed, std::move(headers));
    }
    auto ws = std::make_shared<BeastWebSocket<TcpStream>>(executor);
    co_return co_await dial(ws, *parsed, std::move(headers));
  }

 private:
  // Resolves and connects the lowest layer.
  template <class Stream>
  static asio::awaitable<Result<>> connectTcp(Stream& stream, const EndpointURL& url, tcp::resolver& resolver) {
    auto [resolveError, endpoints] = co_await resolver.async_resolve(url.Host, std::to_string(url.Port), kTuple);
    if (resolveError) co_return fail(Error("lookup " + url.Host + ": " + resolveError.message(), resolveError));
    auto [connectError, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connectError) co_return fail(Error("connect: " + connectError.message(), connectError));
    co_return Result<>{};
  }

  // The TLS handshake, when the stream has TLS.
  template <class Stream>
  static asio::awaitable<Result<>> handshakeTls(Stream& stream, const EndpointURL& url) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (auto ready = prepareTls(stream.native_handle(), url); !ready) co_return fail(ready.error());
      auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
      if (handshakeError) co_return fail(tlsError(stream.native_handle(), handshakeError));
    } else {
      (void)stream;
      (void)url;
    }
    co_return Result<>{};
  }

  template <class Stream>
  static asio::awaitable<Result<>> connect(Stream& stream, const EndpointURL& url, tcp::resolver& resolver) {
    if (auto connected = co_await connectTcp(stream, url, resolver); !connected) co_return connected;
    co_return co_await handshakeTls(stream, url);
  }

  template <class Stream>
  asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const EndpointURL& url, HttpRequest request,
                                                 const std::string& context) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto dog = Watchdog::start(executor, limit_);
    dog->onFire = [&stream, &resolver] {
      resolver.cancel();
      beast::get_lowest_layer(stream).close();
    };
    auto result = co_await exchangeUnlimited(stream, url, std::move(request), resolver, *dog);
    dog->stop();
    if (!result) {
      Error why = dog->fired ? Error("timeout after " + formatDuration(limit_) + " awaiting the reply") : result.error();
      co_return fail(why.wrap(context));
    }
    if (result->BodyError && dog->fired) {
      result->BodyError = Error("timeout after " + formatDuration(limit_) + " reading the body").wrap(context);
    }
    co_return result;
  }

  template <class Stream>
  asio::awaitable<Result<HttpResponse>> exchangeUnlimited(Stream& stream, const EndpointURL& url, HttpRequest request,
                                                          tcp::resolver& resolver, Watchdog& dog) {
    if (auto connected = co_await connect(stream, url, resolver); !connected) co_return fail(connected.error());
    if (dog.fired) co_return fail("timeout");

    http::request<http::string_body> out;
    out.method_string(request.Method);
    out.target(url.Target);
    out.version(11);
    out.set(http::field::host, url.HostHeader);
    out.set(http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : request.Headers) out.set(name, value);
    out.body() = std::move(request.Body);
    out.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, out, kTuple);
    (void)written;
    if (writeError) co_return fail(Error("write: " + writeError.message(), writeError));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is cut below, never refused
    auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)headerBytes;
    if (headerError) co_return fail(Error("read: " + headerError.message(), headerError));

    HttpResponse response;
    response.Status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      response.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    char chunk[16384];
    while (!parser.is_done() && response.Body.size() < request.BodyLimit) {
      std::size_t want = std::min(sizeof chunk, request.BodyLimit - response.Body.size());
      parser.get().body().data = chunk;
      parser.get().body().size = want;
      auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      response.Body.append(chunk, want - parser.get().body().size);
      if (readError && readError != http::error::need_buffer) {
        response.BodyError = Error("read body: " + readError.message(), readError);
        break;
      }
    }
    // Whatever is left unread stays unread: the connection is closed.
    co_return response;
  }

  // Each step of the dial runs under its own limit from dialLimits(); when
  // one runs out, the watchdog closes the socket and the step fails.
  template <class Next>
  asio::awaitable<WebSocketDial> dial(std::shared_ptr<BeastWebSocket<Next>> ws, const EndpointURL& url,
                                      HeaderList headers) {
    auto executor = co_await asio::this_coro::executor;
    const DialLimits limits = dialLimits();
    tcp::resolver resolver(executor);
    auto& stream = ws->stream();
    auto step = [&](std::chrono::steady_clock::duration limit) {
      auto dog = Watchdog::start(executor, limit);
      dog->onFire = [&resolver, &stream] {
        resolver.cancel();
        beast::get_lowest_layer(stream).close();
      };
      return dog;
    };
    auto dropped = [&ws](Error why) {
      ws->drop();
      return WebSocketDial{fail(std::move(why)), 0};
    };

    auto dog = step(limits.Connect);
    auto connected = co_await connectTcp(stream.next_layer(), url, resolver);
    dog->stop();
    if (dog->fired) co_return dropped(Error("connect: timeout after " + formatDuration(limits.Connect)));
    if (!connected) co_return dropped(connected.error());
    // A WebSocket carries keystrokes and their echo: small writes go out at once.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Next, TlsStream>) {
      dog = step(limits.TlsHandshake);
      auto secured = co_await handshakeTls(stream.next_layer(), url);
      dog->stop();
      if (dog->fired) co_return dropped(Error("tls: handshake timeout after " + formatDuration(limits.TlsHandshake)));
      if (!secured) co_return dropped(secured.error());
    }

    stream.set_option(beast::websocket::stream_base::decorator(
        [headers = std::move(headers)](beast::websocket::request_type& request) {
          request.set(http::field::user_agent, kUserAgent);
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    beast::websocket::response_type answer;
    dog = step(limits.Upgrade);
    auto [ec] = co_await stream.async_handshake(answer, url.HostHeader, url.Target, kTuple);
    dog->stop();
    if (dog->fired) co_return dropped(Error("handshake: no answer within " + formatDuration(limits.Upgrade)));
    HeaderList fields;
    for (const auto& field : answer) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (ec) {
      int status = static_cast<int>(answer.result_int());
      ws->drop();
      if (status != 0 && status != 101) {
        co_return WebSocketDial{fail("bad handshake: HTTP status " + std::to_string(status)), status,
                                std::move(fields)};
      }
      co_return WebSocketDial{fail(Error("handshake: " + ec.message(), ec)), 0, std::move(fields)};
    }
    co_return WebSocketDial{std::shared_ptr<WebSocketConnection>(ws), 0, std::move(fields)};
  }

  std::chrono::steady_clock::duration limit_;
  ssl::context tls_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit) {
  return std::make_shared<BeastHttpClient>(limit);
}

}  // namespace tarnwick::net
