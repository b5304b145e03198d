// The hub's listener: accepts TCP connections, speaks TLS when it has a
// certificate, reads requests with size and time limits, and hands them to
// the hub's routes; upgrade requests become WebSocket connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "hub/http/hub.hpp"
#include "support/error.hpp"

namespace tarnwick::hub {

struct ServerOptions {
  boost::asio::ip::tcp::endpoint Listen;
  std::string TlsCert;  // PEM certificate chain; empty: plain HTTP
  std::string TlsKey;   // PEM private key
  // A reverse proxy on this machine forwards to the hub: the client's
  // address is the last hop of its X-Forwarded-For, and X-Forwarded-Proto
  // "https" counts as TLS. Trusted only from a loopback peer.
  bool BehindProxy = false;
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

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream stream, std::string peer);
  boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, std::string peer);

  Hub& hub_;
  ServerOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::size_t openConnections_ = 0;
};

}  // namespace tarnwick::hub
