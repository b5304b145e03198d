// The agent's HTTP listener: every path is one route. A request that asks
// for an upgrade becomes a WebSocket connection served by the given handler;
// any other request gets a one-line text answer naming its path, except the
// browser client page's own paths when it is served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/websocket.hpp"
#include "support/error.hpp"

namespace tarnwick {

// Serves one accepted WebSocket connection until it ends. The handler calls
// authenticated() once the peer has proved itself (at once when
// authentication is off); until then the connection counts as pending.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConnection>,
                                                                    std::function<void()> authenticated)>;

struct ListenerOptions {
  // Refuse upgrade requests that carry an "Origin" header (403). Set when
  // authentication is off, so that no web page a browser shows can reach a
  // shell through the local port; the phone app and the attach client send
  // no Origin.
  bool RefuseBrowserOrigins = false;
  // Answer a GET or HEAD of "/" with the browser client page (and of its
  // script and style sheet paths with those) instead of the text line. The
  // page's origin then holds what a browser keeps of the secret, so every
  // text answer also tells browsers not to read it as anything but text, and
  // an upgrade request whose "Origin" is not that page's own (http:// and
  // the "Host" the request came to) is refused (403): another site's page
  // may not drive the user's browser into the agent.
  bool ServeWebPage = false;
  // Time allowed for reading one request's headers.
  std::chrono::steady_clock::duration HeaderReadLimit = std::chrono::seconds(10);
  // Time allowed for writing one plain answer; a peer that does not read it
  // in time is disconnected.
  std::chrono::steady_clock::duration ResponseWriteLimit = std::chrono::seconds(10);
  // A kept-alive plain HTTP connection waits this long for its next request
  // before it is closed.
  std::chrono::steady_clock::duration KeepAliveIdle = std::chrono::seconds(5);
  // Connections accepted and not yet authenticated (plain HTTP ones
  // included, but a kept-alive one only while it has a request to answer)
  // at most; more are closed as soon as they are accepted, and the log says
  // so once per burst of refusals. Kept-alive connections waiting for their
  // next request are held to the same number; beyond it, answers close
  // their connection.
  std::size_t MaxPending = 64;
  // A WebSocket peer from which nothing has arrived for this long is pinged,
  // and dropped when nothing arrives for as long again.
  std::chrono::steady_clock::duration PingAfter = std::chrono::seconds(30);
};

// Opens a listening IPv4 socket on the port, on every local address
// ("0.0.0.0") or on the loopback address alone ("127.0.0.1"); port 0 lets the
// system choose. The error text names what failed, e.g.
// "listen tcp 0.0.0.0:8910: bind: Address already in use".
Result<boost::asio::ip::tcp::acceptor> listenTCP(std::int64_t port, bool loopbackOnly = false);

// Accepts connections until accepting fails for good, running each on its
// own coroutine on the acceptor's executor; returns that failure.
boost::asio::awaitable<Error> serveHTTP(boost::asio::ip::tcp::acceptor& acceptor, ListenerOptions options,
                                        WebSocketHandler handler);

}  // namespace tarnwick
