#include "net/beast_dial_windows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <type_traits>

#include "net/beast_client.hpp"
#include "net/beast_websocket.hpp"
#include "net/schannel_stream_windows.hpp"
#include "support/format.hpp"

namespace tarnwick::net {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// host:port as CONNECT names it (an IPv6 address in brackets).
std::string authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

asio::awaitable<Result<>> connectTcp(TcpStream& stream, const std::string& host, std::uint16_t port,
                                     tcp::resolver& resolver) {
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolveError) co_return fail(Error("lookup " + host + ": " + resolveError.message(), resolveError));
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connectError) co_return fail(Error("connect: " + connectError.message(), connectError));
  co_return Result<>{};
}

// Asks the proxy on stream for a tunnel to the URL's host and port.
asio::awaitable<Result<>> openTunnel(TcpStream& stream, const EndpointURL& url) {
  const std::string target = authority(url.Host, url.Port);
  http::request<http::empty_body> request(http::verb::connect, target, 11);
  request.set(http::field::host, target);
  request.set(http::field::user_agent, kUserAgent);
  auto [writeError, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (writeError) co_return fail(Error("proxy: " + writeError.message(), writeError));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows
  auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)read;
  if (readError) co_return fail(Error("proxy: " + readError.message(), readError));
  const unsigned status = parser.get().result_int();
  if (status / 100 != 2) {
    co_return fail("proxy: CONNECT " + target + " answered with HTTP status " + std::to_string(status));
  }
  // The server speaks only after the client: nothing may follow yet.
  if (buffer.size() != 0) co_return fail("proxy: data after the answer to CONNECT");
  co_return Result<>{};
}

template <class Next>
asio::awaitable<WebSocketDial> dial(EndpointURL url, HeaderList headers, DialLimits limits,
                                    std::optional<ProxyServer> proxy) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<BeastWebSocket<Next>>(executor);
  auto& stream = ws->stream();
  tcp::resolver resolver(executor);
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

  // The proxy's connect and its tunnel share the connect limit.
  auto watch = step(limits.Connect);
  const std::string& host = proxy ? proxy->Host : url.Host;
  const std::uint16_t port = proxy ? proxy->Port : url.Port;
  auto& tcpStream = beast::get_lowest_layer(stream);
  Result<> connected = co_await connectTcp(tcpStream, host, port, resolver);
  if (connected && proxy) {
    Result<> tunnelled = co_await openTunnel(tcpStream, url);
    connected = std::move(tunnelled);
  }
  watch->stop();
  if (watch->fired) co_return dropped(Error("connect: timeout after " + formatDuration(limits.Connect)));
  if (!connected) co_return dropped(connected.error());
  // A WebSocket carries keystrokes and their echo: small writes go out at once.
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (std::is_same_v<Next, SchannelStream>) {
    watch = step(limits.TlsHandshake);
    auto secured = co_await stream.next_layer().handshake(url);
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

// Connects the lowest layer of stream to the server, or to the proxy and
// through its tunnel; then TLS when the stream has it.
template <class Stream>
asio::awaitable<Result<>> openStream(Stream& stream, const EndpointURL& url, const std::optional<ProxyServer>& proxy,
                               bool tunnel, tcp::resolver& resolver) {
  auto& tcpStream = beast::get_lowest_layer(stream);
  const std::string& host = proxy ? proxy->Host : url.Host;
  const std::uint16_t port = proxy ? proxy->Port : url.Port;
  Result<> connected = co_await connectTcp(tcpStream, host, port, resolver);
  if (!connected) co_return connected;
  if (proxy && tunnel) {
    Result<> tunnelled = co_await openTunnel(tcpStream, url);
    if (!tunnelled) co_return tunnelled;
  }
  if constexpr (std::is_same_v<Stream, SchannelStream>) {
    Result<> secured = co_await stream.handshake(url);
    if (!secured) co_return secured;
  }
  co_return Result<>{};
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchangeOn(Stream& stream, const EndpointURL& url, HttpRequest request,
                                               const std::optional<ProxyServer>& proxy, tcp::resolver& resolver) {
  // https:// goes through a tunnel; http:// to the proxy in absolute form.
  const bool tunnel = url.Secure;
  if (auto opened = co_await openStream(stream, url, proxy, tunnel, resolver); !opened) co_return fail(opened.error());

  std::string target = proxy && !tunnel ? "http://" + url.HostHeader + url.Target : url.Target;
  co_return co_await exchangeHttp(stream, url.HostHeader, std::move(target), std::move(request));
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> sendOn(EndpointURL url, HttpRequest request,
                                           std::chrono::steady_clock::duration limit,
                                           std::optional<ProxyServer> proxy) {
  auto executor = co_await asio::this_coro::executor;
  Stream stream(executor);
  tcp::resolver resolver(executor);
  auto watch = StepWatch::start(executor, limit, [&resolver, &stream] {
    resolver.cancel();
    beast::get_lowest_layer(stream).close();
  });
  auto result = co_await exchangeOn(stream, url, std::move(request), proxy, resolver);
  watch->stop();
  const std::string late = "timeout after " + formatDuration(limit);
  if (!result && watch->fired) co_return fail(late + " awaiting the reply");
  if (result && result->BodyError && watch->fired) result->BodyError = Error(late + " reading the body");
  co_return result;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> sendBeastRequest(EndpointURL url, HttpRequest request,
                                                       std::chrono::steady_clock::duration limit,
                                                       std::optional<ProxyServer> proxy) {
  if (url.Secure) co_return co_await sendOn<SchannelStream>(std::move(url), std::move(request), limit, std::move(proxy));
  co_return co_await sendOn<TcpStream>(std::move(url), std::move(request), limit, std::move(proxy));
}

asio::awaitable<WebSocketDial> dialBeastWebSocket(EndpointURL url, HeaderList headers, DialLimits limits,
                                                  std::optional<ProxyServer> proxy) {
  if (url.Secure) co_return co_await dial<SchannelStream>(std::move(url), std::move(headers), limits, std::move(proxy));
  co_return co_await dial<TcpStream>(std::move(url), std::move(headers), limits, std::move(proxy));
}

}  // namespace tarnwick::net
