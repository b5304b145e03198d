// WebSocket dials on Windows over Boost.Beast, whose connections send real
// pings (WinHTTP's WebSocket API cannot): a TCP connection straight to the
// server or, when the system names a proxy for the URL, a tunnel through it
// opened with HTTP CONNECT; on it TLS with Schannel for wss://
// (net/schannel_stream_windows.hpp), then the upgrade request.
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
boost::asio::awaitable<WebSocketDial> dialBeastWebSocket(EndpointURL url, HeaderList headers, DialLimits limits,
                                                         std::optional<ProxyServer> proxy);

}  // namespace tarnwick::net
