#include "support/json_text.hpp"

#include <cstddef>
#include <cstdint>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace tarnwick {
namespace {

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when
// the bytes there are not one (overlong forms, surrogates and code points
// above U+10FFFF are not valid).
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at json[i], or -1 when
// there is no complete one there.
long escapedUnit(std::string_view json, std::size_t i) {
  if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(json[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceLoneSurrogates(std::string_view json) {
  // Most texts have no \u escape at all.
  if (json.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> mended;
  const auto replace = [&](std::size_t at) {
    if (!mended) mended.emplace(json);
    mended->replace(at, 6, "\\ufffd");
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long unit = escapedUnit(json, i);
    if (unit < 0) {  // another escape: step over the backslash and what it escapes
      i += 2;
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, i + 6))) {
      i += 12;  // a pair
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) replace(i);
    i += 6;
  }
  return mended;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = validSequenceLength(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape == nullptr && c >= 0x20 && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush();
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

bool jsonKeyEquals(std::string_view key, std::string_view fieldKey) { return unicode::equalFold(key, fieldKey); }

std::string_view jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
    default: return "null";
  }
}

}  // namespace tarnwick
