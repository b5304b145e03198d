// The system's proxy notation (a proxy list and a bypass list, as Windows
// keeps them in its proxy settings and its proxy lookups return them),
// read into the one proxy that a connection to a URL goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_url.hpp"

namespace tarnwick::net {

// An HTTP proxy that tunnels connections with CONNECT.
struct ProxyServer {
  std::string Host;  // IPv6 without brackets
  std::uint16_t Port = 80;

  bool operator==(const ProxyServer&) const = default;
};

// The proxy for url, or none (go direct).
//
// list: entries separated by ';' or white space, each
// "[scheme=][http://]host[:port]" (port 80 when left out). Entries for a
// scheme ("http=", "https=") apply to ws:// and http:// or to wss:// and
// https:// URLs; entries without one to every URL; others ("socks=", "ftp=")
// are skipped. The first entry that applies wins.
//
// bypass: entries separated by ';' or white space, matched without regard
// to case against the URL's host, or host and port, with '*' standing for
// any run of characters; "<local>" matches host names without a dot.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) are never proxied unless the
// bypass list holds "<-loopback>".
std::optional<ProxyServer> pickProxy(std::string_view list, std::string_view bypass, const EndpointURL& url);

}  // namespace tarnwick::net
