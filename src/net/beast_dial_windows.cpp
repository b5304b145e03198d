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

}  // namespace

asio::awaitable<WebSocketDial> dialBeastWebSocket(EndpointURL url, HeaderList headers, DialLimits limits,
                                                  std::optional<ProxyServer> proxy) {
  if (url.Secure) co_return co_await dial<SchannelStream>(std::move(url), std::move(headers), limits, std::move(proxy));
  co_return co_await dial<TcpStream>(std::move(url), std::move(headers), limits, std::move(proxy));
}

}  // namespace tarnwick::net
