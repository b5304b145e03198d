// The proxy that the system's settings name for a URL, found the way
// WinHTTP's automatic proxy finds it: the user's settings (automatic
// detection, a configuration script, or a named proxy with its bypass
// list), else the machine's WinHTTP default.
#pragma once

#include "platform/process_windows.hpp"

#include <winhttp.h>

#include <optional>

#include "net/http_url.hpp"
#include "net/proxy_list.hpp"

namespace tarnwick::net {

// Blocking (a configuration script may be fetched and run): call it off
// the io thread. session is an open WinHTTP session (for the script's
// download). No proxy, or a lookup that fails, means a direct connection.
std::optional<ProxyServer> systemProxyFor(HINTERNET session, const EndpointURL& url);

}  // namespace tarnwick::net
