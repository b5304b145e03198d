// What the hub's routes see of an HTTP request and give back: the parsed
// request with where it came from, and a whole answer. The listener
// (hub/http/server.hpp) does the reading, writing and upgrading.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::hub {

using HttpMessage = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  HttpMessage Message;
  std::string Address;  // the client's address (X-Forwarded-For's last hop behind a trusted proxy)
  bool Secure = false;  // reached over TLS (or a proxy that said so)

  std::string_view method() const { return Message.method_string(); }
  // The path without the query.
  std::string_view path() const;
  // A header's value, or empty.
  std::string_view header(std::string_view name) const;
  // The token of "Authorization: Bearer T", or empty.
  std::string_view bearer() const;
  // A cookie's value, or empty.
  std::string_view cookie(std::string_view name) const;
};

struct Reply {
  unsigned Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;

  // {"error": message}
  static Reply error(unsigned status, std::string_view message);
  static Reply json(unsigned status, std::string body);
};

}  // namespace tarnwick::hub
