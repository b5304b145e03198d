// What the hub's routes share: limits on what they take, reading JSON
// bodies, and the common refusals. Included by the route files only.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/http/request.hpp"
#include "platform/crypto.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/json_text.hpp"
#include "support/logger.hpp"

namespace tarnwick::hub::routes {

namespace json = boost::json;
using namespace std::chrono_literals;

inline constexpr std::int64_t kCodeLifetime = 600;         // seconds a user code stays valid
inline constexpr std::int64_t kPollInterval = 5;           // seconds between an agent's polls
inline constexpr std::int64_t kBrowserSessionLifetime = 30 * 24 * 3600;
inline constexpr auto kPurgeInterval = 60s;                 // between removals of what expired
inline constexpr std::size_t kTokenIDLength = 16;          // hex digits of a token's hash that name it
inline constexpr std::size_t kNameLimit = 128;             // machine names and host hints, in bytes
inline constexpr std::size_t kEndpointLimit = 2048;       // push endpoint URLs, in bytes
inline constexpr std::size_t kSubscriptionsPerAccount = 32;

// A JSON object body, or nothing when the body is not one.
inline std::optional<json::object> objectBody(const Request& request) {
  boost::system::error_code ec;
  json::value v = json::parse(request.Message.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A text field of a body, or empty when absent or not text.
inline std::string textField(const json::object& body, std::string_view key) {
  auto found = body.find(key);
  if (found == body.end() || !found->value().is_string()) return {};
  const json::string& s = found->value().as_string();
  return std::string(s.data(), s.size());
}

// Cut to at most limit bytes, never inside a UTF-8 sequence.
inline std::string clip(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

inline void appendField(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

inline std::string pairingSecret() {
  auto bytes = platform::secureRandom(32);
  if (!bytes) logger::fatal("random: " + bytes.error().message());
  return base64Encode(*bytes);
}

inline Reply tooMany(std::chrono::seconds wait) {
  Reply reply = Reply::error(429, "too many attempts; try again later");
  reply.Headers.emplace_back("Retry-After", std::to_string(wait.count()));
  return reply;
}

inline Reply storeFailed(const Error& error) {
  logger::print("[hub] store: " + error.message());
  return Reply::error(500, "internal error");
}

}  // namespace tarnwick::hub::routes
