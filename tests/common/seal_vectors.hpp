// The sealed-session vectors of tests/vectors/seal.json, shared with the
// page's tests: read once, with hex fields decoded on request.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/bytes.hpp"

namespace tarnwick::testing {

inline Bytes fromHex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not hex");
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

inline std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline const boost::json::object& sealVectors() {
  static const boost::json::object vectors = [] {
    std::ifstream file(TARNWICK_SOURCE_DIR "/tests/vectors/seal.json", std::ios::binary);
#ifdef _WIN32
    // Under wine the source tree is on drive Z:, whatever the current drive.
    if (!file) file.open("Z:" TARNWICK_SOURCE_DIR "/tests/vectors/seal.json", std::ios::binary);
#endif
    if (!file) throw std::runtime_error("cannot read tests/vectors/seal.json");
    std::stringstream text;
    text << file.rdbuf();
    return boost::json::parse(text.str()).as_object();
  }();
  return vectors;
}

inline std::string vectorText(const boost::json::object& object, std::string_view key) {
  return std::string(object.at(key).as_string());
}
inline Bytes vectorBytes(const boost::json::object& object, std::string_view key) {
  return fromHex(object.at(key).as_string());
}

}  // namespace tarnwick::testing
