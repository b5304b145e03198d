#include "net/http_url.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/http_client.hpp"
#include "support/ascii.hpp"

namespace tarnwick::net {

const Error& invalidRequestURL() {
  static const Error sentinel = Error::sentinel("invalid URL");
  return sentinel;
}

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, {}, asciiLower, asciiLower)) return value;
  }
  return std::nullopt;
}

Result<EndpointURL> parseEndpointURL(std::string_view text, bool websocket) {
  auto bad = [&](std::string_view why) {
    return fail(invalidRequestURL().wrap("parse \"" + std::string(text) + "\": " + std::string(why)));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad(parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  EndpointURL out;
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view plain = websocket ? "ws" : "http";
  std::string_view secure = websocket ? "wss" : "https";
  if (scheme == secure) {
    out.Secure = true;
  } else if (scheme != plain) {
    return bad("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (!url.has_authority() || url.encoded_host().empty()) return bad("no host");
  if (url.has_userinfo()) return bad("user information is not supported");

  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      out.Host = url.host_ipv4_address().to_string();
      out.HostIsIP = true;
      break;
    case boost::urls::host_type::ipv6:
      out.Host = url.host_ipv6_address().to_string();
      out.HostIsIP = true;
      break;
    case boost::urls::host_type::name:
      out.Host = url.host_name();
      break;
    default:
      return bad("unsupported host");
  }
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return bad("invalid port \"" + std::string(url.port()) + "\"");
    out.Port = url.port_number();
  } else {
    out.Port = out.Secure ? 443 : 80;
  }
  out.HostHeader = std::string(url.encoded_host_and_port());
  if (!out.HostHeader.empty() && out.HostHeader.back() == ':') out.HostHeader.pop_back();
  out.Target = std::string(url.encoded_path());
  if (out.Target.empty()) out.Target = "/";
  if (url.has_query()) out.Target += "?" + std::string(url.encoded_query());
  return out;
}

}  // namespace tarnwick::net
