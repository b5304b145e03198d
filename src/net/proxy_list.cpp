#include "net/proxy_list.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace tarnwick::net {
namespace {

std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  auto separator = [](char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (at < text.size()) {
    while (at < text.size() && separator(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !separator(text[end])) ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// '*' matches any run of characters (none included); both sides lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// "[http://]host[:port]", an IPv6 host in brackets.
std::optional<ProxyServer> parseServer(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    if (lower(text.substr(0, scheme)) != "http") return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  ProxyServer server;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    server.Host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    server.Host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (server.Host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    server.Port = static_cast<std::uint16_t>(value);
  }
  return server;
}

}  // namespace

std::optional<ProxyServer> pickProxy(std::string_view list, std::string_view bypass, const EndpointURL& url) {
  const std::string host = lower(url.Host);
  const std::string hostAndPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                  std::to_string(url.Port);
  bool proxyLoopback = false;
  for (std::string_view entry : entries(bypass)) {
    std::string pattern = lower(entry);
    if (pattern == "<-loopback>") {
      proxyLoopback = true;
      continue;
    }
    if (pattern == "<local>") {
      if (host.find('.') == std::string::npos && !url.HostIsIP) return std::nullopt;
      continue;
    }
    for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
      if (pattern.starts_with(scheme)) pattern.erase(0, scheme.size());
    }
    if (wildcardMatch(pattern, host) || wildcardMatch(pattern, hostAndPort)) return std::nullopt;
  }
  if (!proxyLoopback && isLoopback(host)) return std::nullopt;

  const std::string_view scheme = url.Secure ? "https" : "http";
  for (std::string_view entry : entries(list)) {
    if (const std::size_t equals = entry.find('='); equals != std::string_view::npos) {
      if (lower(entry.substr(0, equals)) != scheme) continue;
      entry.remove_prefix(equals + 1);
    }
    if (auto server = parseServer(entry)) return server;
  }
  return std::nullopt;
}

}  // namespace tarnwick::net
