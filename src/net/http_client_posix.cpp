// The HTTP client over Boost.Beast and OpenSSL.
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <type_traits>

#include "net/checked_http_client.hpp"
#include "net/http_url.hpp"
#include "net/beast_client.hpp"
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
  BeastHttpClient(std::chrono::steady_clock::duration limit, AddressCheck check = {})
      : limit_(limit), check_(std::move(check)), tls_(ssl::context::tls_client) {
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
  // Resolves and connects the lowest layer; with a check, only when every
  // address found passes it (then to those addresses).
  template <class Stream>
  static asio::awaitable<Result<>> connectTcp(Stream& stream, const EndpointURL& url, tcp::resolver& resolver,
                                              const AddressCheck& check = {}) {
    auto [resolveError, endpoints] = co_await resolver.async_resolve(url.Host, std::to_string(url.Port), kTuple);
    if (resolveError) co_return fail(Error("lookup " + url.Host + ": " + resolveError.message(), resolveError));
    if (check) {
      for (const auto& entry : endpoints) {
        const auto address = entry.endpoint().address();
        if (!check(address)) co_return fail("refused: " + url.Host + " leads to " + address.to_string());
      }
    }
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
  static asio::awaitable<Result<>> connect(Stream& stream, const EndpointURL& url, tcp::resolver& resolver,
                                           const AddressCheck& check) {
    if (auto connected = co_await connectTcp(stream, url, resolver, check); !connected) co_return connected;
    co_return co_await handshakeTls(stream, url);
  }

  template <class Stream>
  asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const EndpointURL& url, HttpRequest request,
                                                 const std::string& context) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto watch = StepWatch::start(executor, limit_, [&stream, &resolver] {
      resolver.cancel();
      beast::get_lowest_layer(stream).close();
    });
    auto connected = co_await connect(stream, url, resolver, check_);
    Result<HttpResponse> result = fail("timeout");
    if (!connected) {
      result = fail(connected.error());
    } else if (!watch->fired) {
      auto exchanged = co_await exchangeHttp(stream, url.HostHeader, url.Target, std::move(request));
      result = std::move(exchanged);
    }
    watch->stop();
    const std::string late = "timeout after " + formatDuration(limit_);
    if (!result) co_return fail((watch->fired ? Error(late + " awaiting the reply") : result.error()).wrap(context));
    if (result->BodyError && watch->fired) result->BodyError = Error(late + " reading the body").wrap(context);
    co_return result;
  }

  // Each step of the dial runs under its own limit from dialLimits(); when
  // one runs out, its watch closes the socket and the step fails.
  template <class Next>
  asio::awaitable<WebSocketDial> dial(std::shared_ptr<BeastWebSocket<Next>> ws, const EndpointURL& url,
                                      HeaderList headers) {
    auto executor = co_await asio::this_coro::executor;
    const DialLimits limits = dialLimits();
    tcp::resolver resolver(executor);
    auto& stream = ws->stream();
    auto step = [&](std::chrono::steady_clock::duration limit) {
      return StepWatch::start(executor, limit, [&resolver, &stream] {
        resolver.cancel();
        beast::get_lowest_layer(stream).close();
      });
    };
    auto dropped = [&ws](Error why) {
      ws->drop();
      return WebSocketDial{fail(std::move(why)), 0};
    };

    auto watch = step(limits.Connect);
    auto connected = co_await connectTcp(stream.next_layer(), url, resolver, check_);
    watch->stop();
    if (watch->fired) co_return dropped(Error("connect: timeout after " + formatDuration(limits.Connect)));
    if (!connected) co_return dropped(connected.error());
    // A WebSocket carries keystrokes and their echo: small writes go out at once.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Next, TlsStream>) {
      watch = step(limits.TlsHandshake);
      auto secured = co_await handshakeTls(stream.next_layer(), url);
      watch->stop();
      if (watch->fired) co_return dropped(Error("tls: handshake timeout after " + formatDuration(limits.TlsHandshake)));
      if (!secured) co_return dropped(secured.error());
    }

    setUpgradeHeaders(stream, std::move(headers));
    beast::websocket::response_type answer;
    watch = step(limits.Upgrade);
    auto [ec] = co_await stream.async_handshake(answer, url.HostHeader, url.Target, kTuple);
    watch->stop();
    if (watch->fired) co_return dropped(Error("handshake: no answer within " + formatDuration(limits.Upgrade)));
    co_return upgradeOutcome(std::move(ws), answer, ec);
  }

  std::chrono::steady_clock::duration limit_;
  AddressCheck check_;
  ssl::context tls_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit) {
  return std::make_shared<BeastHttpClient>(limit);
}

std::shared_ptr<HttpClient> newCheckedHttpClient(std::chrono::steady_clock::duration limit, AddressCheck check) {
  return std::make_shared<BeastHttpClient>(limit, std::move(check));
}

}  // namespace tarnwick::net
