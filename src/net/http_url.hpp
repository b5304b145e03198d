// Splitting a backend URL into what a connection needs: scheme, host to
// connect to, port, the Host header and the request target. Shared by the
// HTTP clients of every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick::net {

struct EndpointURL {
  bool Secure = false;     // https:// or wss://
  std::string Host;        // to resolve and to verify the certificate against (IPv6 without brackets)
  bool HostIsIP = false;   // an IPv4 or IPv6 literal (no SNI; the certificate must name the address)
  std::uint16_t Port = 0;  // the URL's port, else 443 or 80
  std::string HostHeader;  // host and port as the URL writes them
  std::string Target;      // path and query as written; "/" when the path is empty
};

// Accepts http:// and https:// (or ws:// and wss:// when websocket is true)
// URLs with a host. Anything else fails with an error wrapping
// invalidRequestURL() (platform/http_client.hpp).
Result<EndpointURL> parseEndpointURL(std::string_view url, bool websocket);

}  // namespace tarnwick::net
