// Where a bell may be delivered: webhooks and push endpoints are URLs an
// account chooses, and the hub must not become its way into the network
// the hub sits in. They are checked when they are set (deliveryAddress),
// and each delivery again where it connects: its client
// (net/checked_http_client.hpp) looks the host up once, checks every
// address with deliverableAddress and connects to those addresses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick::hub {

// Whether a delivery may reach the address: false for unspecified,
// loopback (unless loopbackAllowed), private (10/8, 172.16/12, 192.168/16),
// shared (100.64/10), link-local, unique-local, site-local, multicast,
// broadcast, benchmarking, documentation and reserved addresses, and for
// IPv6 addresses that carry one of those IPv4 addresses (mapped,
// compatible, NAT64, 6to4).
bool deliverableAddress(const boost::asio::ip::address& address, bool loopbackAllowed);

// An address the URL (http:// or https://) leads to: its host looked up
// (an address literal in any spelling the resolver takes is looked up as
// well), refused when any address found may not be reached.
boost::asio::awaitable<Result<std::string>> deliveryAddress(std::string_view url, bool loopbackAllowed);

}  // namespace tarnwick::hub
