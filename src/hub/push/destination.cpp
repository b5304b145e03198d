#include "hub/push/destination.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>

#include "net/http_url.hpp"

namespace tarnwick::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Range4 {
  std::uint32_t Base;
  int Bits;
};

// IPv4 ranges no delivery reaches (loopback is decided apart).
constexpr std::array<Range4, 14> kInternal4{{
    {0x00000000, 8},   // "this network", 0.0.0.0 included
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0xA9FE0000, 16},  // link-local, cloud metadata services included
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, broadcast included
    {0x7F000000, 8},   // loopback (the last: allowed by the switch)
}};

bool deliverable4(const asio::ip::address_v4& address, bool loopbackAllowed) {
  const std::uint32_t a = address.to_uint();
  for (const Range4& range : kInternal4) {
    const std::uint32_t mask = range.Bits == 0 ? 0 : ~std::uint32_t(0) << (32 - range.Bits);
    if ((a & mask) != range.Base) continue;
    return loopbackAllowed && range.Base == 0x7F000000;
  }
  return true;
}

// The IPv4 address an IPv6 address carries in its last 32 bits.
asio::ip::address_v4 lastFour(const asio::ip::address_v6::bytes_type& b) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool deliverable6(const asio::ip::address_v6& address, bool loopbackAllowed) {
  const auto b = address.to_bytes();
  if (address.is_loopback()) return loopbackAllowed;
  if (address.is_unspecified()) return false;
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible): the IPv4 address.
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return deliverable4(lastFour(b), loopbackAllowed);
  if (zeros(0, 12)) return deliverable4(lastFour(b), loopbackAllowed);
  // 64:ff9b::/96 and 64:ff9b:1::/48 (NAT64): the IPv4 address behind it.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return deliverable4(lastFour(b), false);
  // 2002::/16 (6to4): the IPv4 address in bits 16-47.
  if (b[0] == 0x20 && b[1] == 0x02) {
    return deliverable4(asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[2], b[3], b[4], b[5]}), false);
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                     // unique-local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;     // site-local fec0::/10
  if (b[0] == 0xFF) return false;                              // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  if (b[0] == 0x01 && zeros(1, 8)) return false;               // discard-only 100::/64
  return true;
}

}  // namespace

bool deliverableAddress(const asio::ip::address& address, bool loopbackAllowed) {
  return address.is_v4() ? deliverable4(address.to_v4(), loopbackAllowed)
                         : deliverable6(address.to_v6(), loopbackAllowed);
}

asio::awaitable<Result<std::string>> deliveryAddress(std::string_view url, bool loopbackAllowed) {
  auto parsed = net::parseEndpointURL(url, false);
  if (!parsed) co_return fail(parsed.error());
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // (No "address configured" flag: every address the name has is checked,
  // whichever this host can reach.)
  auto [ec, found] = co_await resolver.async_resolve(parsed->Host, std::to_string(parsed->Port),
                                                      tcp::resolver::numeric_service,
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("lookup " + parsed->Host + ": " + ec.message());
  std::string chosen;
  for (const auto& entry : found) {
    const auto address = entry.endpoint().address();
    // A name that leads inside anywhere is refused whole: which address a
    // connection would take is not for the name's owner to steer.
    if (!deliverableAddress(address, loopbackAllowed)) {
      co_return fail(parsed->Host + " leads to an internal address (" + address.to_string() + ")");
    }
    if (chosen.empty()) chosen = address.to_string();
  }
  if (chosen.empty()) co_return fail("lookup " + parsed->Host + ": no address");
  co_return chosen;
}

}  // namespace tarnwick::hub
