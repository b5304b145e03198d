#include <gtest/gtest.h>

#include "net/proxy_list.hpp"

namespace tarnwick::net {
namespace {

TEST(ProxyList, PicksTheProxyForTheURL) {
  struct Case {
    const char* name;
    std::string list, bypass, url;
    std::optional<ProxyServer> want;
  };
  const Case cases[] = {
      {"one proxy for all", "proxy.corp:3128", "", "wss://relay.example.com/agent/ws", ProxyServer{"proxy.corp", 3128}},
      {"port 80 when left out", "proxy.corp", "", "ws://relay.example.com/agent/ws", ProxyServer{"proxy.corp", 80}},
      {"http:// before the host", "http://proxy.corp:8080/", "", "wss://relay.example.com/",
       ProxyServer{"proxy.corp", 8080}},
      {"per scheme: https= for wss://", "http=plain.corp:80;https=secure.corp:443", "", "wss://relay.example.com/",
       ProxyServer{"secure.corp", 443}},
      {"per scheme: http= for ws://", "http=plain.corp:81 https=secure.corp:443", "", "ws://relay.example.com/",
       ProxyServer{"plain.corp", 81}},
      {"scheme without an entry goes direct", "http=plain.corp:80", "", "wss://relay.example.com/", std::nullopt},
      {"socks and ftp entries are skipped", "socks=s.corp:1080;ftp=f.corp:21;p.corp:8000", "",
       "wss://relay.example.com/", ProxyServer{"p.corp", 8000}},
      {"an IPv6 proxy", "[fd00::1]:3128", "", "wss://relay.example.com/", ProxyServer{"fd00::1", 3128}},
      {"a broken entry is passed over", "https=p.corp:99999;https=q.corp:3128", "", "wss://relay.example.com/",
       ProxyServer{"q.corp", 3128}},
      {"empty list", "", "", "wss://relay.example.com/", std::nullopt},
      {"bypass by wildcard", "p.corp:3128", "*.example.com;10.*", "wss://relay.example.com/", std::nullopt},
      {"bypass ignores case", "p.corp:3128", "RELAY.Example.COM", "wss://relay.example.com/", std::nullopt},
      {"bypass with a port", "p.corp:3128", "relay.example.com:8443", "wss://relay.example.com:8443/", std::nullopt},
      {"bypass with another port", "p.corp:3128", "relay.example.com:8443", "wss://relay.example.com/",
       ProxyServer{"p.corp", 3128}},
      {"bypass with a scheme", "p.corp:3128", "https://relay.example.com", "wss://relay.example.com/", std::nullopt},
      {"<local> for dotless names", "p.corp:3128", "<local>", "ws://relay/agent/ws", std::nullopt},
      {"<local> leaves dotted names", "p.corp:3128", "<local>", "ws://relay.example.com/", ProxyServer{"p.corp", 3128}},
      {"<local> leaves addresses", "p.corp:3128", "<local>", "ws://[2001:db8::5]/", ProxyServer{"p.corp", 3128}},
      {"no match in the bypass list", "p.corp:3128", "*.internal", "wss://relay.example.com/",
       ProxyServer{"p.corp", 3128}},
      {"loopback goes direct", "p.corp:3128", "", "ws://127.0.0.1:8080/", std::nullopt},
      {"localhost goes direct", "p.corp:3128", "", "wss://localhost/", std::nullopt},
      {"<-loopback> proxies loopback too", "p.corp:3128", "<-loopback>", "ws://127.0.0.1:8080/",
       ProxyServer{"p.corp", 3128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parseEndpointURL(c.url, true);
    ASSERT_TRUE(url) << url.error().message();
    auto got = pickProxy(c.list, c.bypass, *url);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarnwick::net
