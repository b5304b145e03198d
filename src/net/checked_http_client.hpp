// An HTTP client that connects only where a check allows: the URL's host
// is looked up once, every address found is checked, and the connection
// goes to those same addresses (no second lookup that a name server could
// answer differently). For requests to URLs that someone else chose. POSIX
// only.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "net/http_client.hpp"

namespace tarnwick::net {

// Whether a connection may go to the address.
using AddressCheck = std::function<bool(const boost::asio::ip::address&)>;

// As newHttpClient; a request whose host has an address the check refuses
// fails with an error naming that address, without connecting anywhere.
std::shared_ptr<HttpClient> newCheckedHttpClient(std::chrono::steady_clock::duration limit, AddressCheck check);

}  // namespace tarnwick::net
