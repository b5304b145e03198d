// Requests and WebSocket dials on Windows over Boost.Beast, whose WebSocket
// connections send real pings (WinHTTP's WebSocket API cannot): a TCP
// connection straight to the server or, when the system names a proxy for
// the URL, to the proxy (a tunnel opened with HTTP CONNECT, but for plain
// http:// requests); on it TLS with Schannel for https:// and wss://
// (net/schannel_stream_windows.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "net/http_client.hpp"
#include "net/http_url.hpp"
#include "net/proxy_list.hpp"

namespace tarnwick::net {

// Dials url with the extra request headers, each step under its limit:
// connect (to the proxy, and the tunnel through it, when one is given), the
// TLS handshake (wss://), then the upgrade.
// One request (http:// or https://), the whole exchange within limit: the
// reply, its body cut at request.BodyLimit. Through a proxy, https:// goes
// through a CONNECT tunnel and http:// to the proxy in absolute form.
boost::asio::awaitable<Result<HttpResponse>> sendBeastRequest(EndpointURL url, HttpRequest request,
                                                              std::chrono::steady_clock::duration limit,
                                                              std::optional<ProxyServer> proxy);

boost::asio::awaitable<WebSocketDial> dialBeastWebSocket(EndpointURL url, HeaderList headers, DialLimits limits,
                                                         std::optional<ProxyServer> proxy);

}  // namespace tarnwick::net
