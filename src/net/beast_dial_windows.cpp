#include "net/beast_dial_windows.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "net/beast_websocket.hpp"
#include "net/schannel_stream_windows.hpp"
#include "support/format.hpp"

namespace tarnwick::net {
namespace {

namespace asio = boost::asio;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "tarnwick-agent";

// Bounds one step of the dial: when the time is up, onFire closes what is
// in flight, and the pending operation completes with an error.
struct StepWatch {
  explicit StepWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool fired = false;
  std::function<void()> onFire;

  static std::shared_ptr<StepWatch> start(const asio::any_io_executor& executor,
                                          std::chrono::steady_clock::duration limit, std::function<void()> onFire) {
    auto watch = std::make_shared<StepWatch>(executor);
    watch->onFire = std::move(onFire);
    watch->timer.expires_after(limit);
    watch->timer.async_wait([watch](boost::system::error_code ec) {
      if (ec) return;
      watch->fired = true;
      if (auto fire = std::move(watch->onFire)) fire();
    });
    return watch;
  }
  void stop() {
    onFire = nullptr;
    timer.cancel();
  }
};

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

  stream.set_option(beast::websocket::stream_base::decorator(
      [headers = std::move(headers)](beast::websocket::request_type& request) {
        request.set(http::field::user_agent, kUserAgent);
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  beast::websocket::response_type answer;
  watch = step(limits.Upgrade);
  auto [ec] = co_await stream.async_handshake(answer, url.HostHeader, url.Target, kTuple);
  watch->stop();
  if (watch->fired) co_return dropped(Error("handshake: no answer within " + formatDuration(limits.Upgrade)));
  HeaderList fields;
  for (const auto& field : answer) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (ec) {
    const int status = static_cast<int>(answer.result_int());
    ws->drop();
    if (status != 0 && status != 101) {
      co_return WebSocketDial{fail("bad handshake: HTTP status " + std::to_string(status)), status,
                              std::move(fields)};
    }
    co_return WebSocketDial{fail(Error("handshake: " + ec.message(), ec)), 0, std::move(fields)};
  }
  co_return WebSocketDial{std::shared_ptr<WebSocketConnection>(ws), 0, std::move(fields)};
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

  http::request<http::string_body> out;
  out.method_string(request.Method);
  out.target(proxy && !tunnel ? "http://" + url.HostHeader + url.Target : url.Target);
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
