// The outgoing side of the backend link: one HTTP(S) request under a time
// limit for the whole exchange, and a ws:// or wss:// dial that hands back the
// WebSocketConnection interface. POSIX builds use Beast over OpenSSL (the
// system trust store, SSL_CERT_FILE and SSL_CERT_DIR as OpenSSL defines
// them); Windows builds use Beast over Schannel (the Windows certificate
// store) through the system's proxy.
//
// TLS is always verified: the server's chain against the trust store and
// its certificate against the URL's host name. Plain http:// and ws:// are
// allowed. Redirects are never followed: a 3xx answer is returned as it is,
// so a bearer credential never travels to a place the caller did not name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/websocket.hpp"
#include "support/error.hpp"

namespace tarnwick::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (case ignored), or nothing.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;  // http:// or https://, sent as it is (no escaping added)
  HeaderList Headers;
  std::string Body;
  // The reply body is read up to this many bytes; the rest is never read.
  std::size_t BodyLimit = 65536;
};

struct HttpResponse {
  int Status = 0;
  HeaderList Headers;  // the reply's header fields, names as the server wrote them
  std::string Body;  // at most BodyLimit bytes: a longer body is cut there
  // Set when the body broke off early (connection closed, time limit);
  // Body then holds what had arrived.
  std::optional<Error> BodyError;

  // The first header of that name (case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const { return findHeader(Headers, name); }
};

// The outcome of a WebSocket dial. When the server answered the upgrade
// request with an HTTP status instead of switching protocols, HTTPStatus
// holds it (also on failure). Headers are the header fields of the server's
// answer to the upgrade request, when one arrived (the switch included).
struct WebSocketDial {
  Result<std::shared_ptr<WebSocketConnection>> Connection;
  int HTTPStatus = 0;
  HeaderList Headers = {};

  // The first answer header of that name (case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const { return findHeader(Headers, name); }
};

// The time limits of a WebSocket dial, one per step, on every platform. A
// dial that runs out of one fails like any other dial, so a server that
// accepts the connection and then never answers cannot hold the caller for
// ever. (Through a proxy, Connect bounds the connect to the proxy and the
// tunnel it opens.)
struct DialLimits {
  std::chrono::steady_clock::duration Connect = std::chrono::seconds(30);       // name lookup and TCP connect
  std::chrono::steady_clock::duration TlsHandshake = std::chrono::seconds(10);  // wss:// only
  std::chrono::steady_clock::duration Upgrade = std::chrono::seconds(30);       // the upgrade request and its answer
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // The limits of later dials (the defaults above unless set).
  void setDialLimits(const DialLimits& limits) { dialLimits_ = limits; }
  const DialLimits& dialLimits() const { return dialLimits_; }

  // Sends one request and reads the reply's status and body. Fails when no
  // reply arrives: the URL cannot be used (then the error is, or wraps,
  // invalidRequestURL()), the connection or TLS fails, or the time limit
  // passes before the status line and headers are in. The limit also bounds
  // reading the body (then BodyError says so).
  virtual boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;

  // Dials ws:// or wss:// with the extra request headers; no subprotocol, no
  // compression. Each step is bounded by dialLimits(), not by this client's
  // request limit.
  virtual boost::asio::awaitable<WebSocketDial> dialWebSocket(std::string url, HeaderList headers) = 0;

 private:
  DialLimits dialLimits_;
};

// A client whose requests each get `limit` as their whole time limit.
std::shared_ptr<HttpClient> newHttpClient(std::chrono::steady_clock::duration limit);

// The error a request with an unusable URL fails with (found by identity).
const Error& invalidRequestURL();

}  // namespace tarnwick::net
