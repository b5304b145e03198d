// The hub's listener: accepts TCP connections, speaks TLS when it has a
// certificate, reads requests with size and time limits, and hands them to
// the hub's routes; upgrade requests become WebSocket connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/http/hub.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

// An address or a range of them ("10.0.0.0/8", "fd00::/8", "::1").
struct AddressRange {
  boost::asio::ip::address First;
  unsigned PrefixLength = 0;

  bool contains(const boost::asio::ip::address& address) const;
};

Result<AddressRange> parseAddressRange(std::string_view text);

struct ServerOptions {
  boost::asio::ip::tcp::endpoint Listen;
  std::string TlsCert;  // PEM certificate chain; empty: plain HTTP
  std::string TlsKey;   // PEM private key
  // Reverse proxies in front of the hub. From a peer in one of these, the
  // client is the last address of X-Forwarded-For that is not itself a
  // trusted proxy, and X-Forwarded-Proto "https" counts as TLS. From any
  // other peer both headers are ignored.
  std::vector<AddressRange> TrustedProxies;
  // Connections open at once, in all and from one address (an IPv6
  // address by its /64; trusted proxies are not held to the latter). A
  // connection past either is closed as soon as it is accepted.
  std::size_t MaxConnections = 10000;
  std::size_t MaxConnectionsPerAddress = 256;
};

// "127.0.0.1:8443", "[::1]:8443", "0.0.0.0:443" (a name is not resolved).
Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

class Server {
 public:
  Server(Hub& hub, ServerOptions options);

  // Loads the certificate (when one is set) and binds the address.
  Result<> start();
  boost::asio::ip::tcp::endpoint endpoint() const;
  // Accepts until stop().
  boost::asio::awaitable<void> run();
  // Loads the certificate and key anew; connections made afterwards use
  // them, those already up keep theirs.
  Result<> reloadTls();
  void stop();
  // WebSocket connections (agent links and clients) not yet ended.
  std::size_t openConnections() const { return openConnections_; }

  // A connection's place under the caps, given back when it goes.
  class Slot {
   public:
    Slot(Server& server, std::string key);
    Slot(Slot&& other) noexcept : server_(other.server_), key_(std::move(other.key_)) { other.server_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    Server* server_;
    std::string key_;
  };

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream stream, std::string peer, Slot slot);
  boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, std::string peer, Slot slot);
  bool trustedProxy(const boost::asio::ip::address& address) const;
  // Where a request came from and whether over TLS, as far as the peer is
  // to be believed.
  void placeRequest(Request& request, const std::string& peer) const;

  Hub& hub_;
  ServerOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::size_t openConnections_ = 0;
  // Accepted TCP connections not yet ended, in all and by address key.
  std::size_t maxConnections_ = 0;
  std::size_t accepted_ = 0;
  std::map<std::string, std::size_t> acceptedFrom_;
};

}  // namespace tarnwick::hub
