#include "support/format.hpp"

#include <cstdint>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace tarnwick {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// The fraction of v / 10^precision as ".ddd" without trailing zeros, or
// nothing when it is zero.
std::string fraction(std::uint64_t v, int precision) {
  char digits[16];
  int end = 0;
  for (int i = precision - 1; i >= 0; --i, v /= 10) {
    digits[i] = static_cast<char>('0' + v % 10);
    if (end == 0 && digits[i] != '0') end = i + 1;
  }
  std::string out;
  if (end > 0) out.append(".").append(digits, static_cast<std::size_t>(end));
  return out;
}

// Appends text with each character that needsEscape picks written as an
// escape; a byte that is not part of valid UTF-8 is always escaped, alone.
template <class Pick>
void appendEscaped(std::string& out, std::string_view text, Pick needsEscape) {
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Rune rune = decodeUtf8(text.substr(i));
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (needsEscape(rune.value)) {
      appendEscapedRune(out, rune.value);
    } else {
      out.append(text.substr(i, rune.width));
    }
    i += rune.width;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, [](char32_t r) { return r == U'"' || r == U'\\' || !unicode::isPrintable(r); });
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, [](char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); });
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  bool negative = count < 0;
  // Negating in unsigned arithmetic also covers the most negative value.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kMicrosecond = 1000, kMillisecond = 1000 * kMicrosecond,
                          kSecond = 1000 * kMillisecond;

  std::string out = negative ? "-" : "";
  if (u < kSecond) {
    auto [precision, unit] = u < kMicrosecond    ? std::pair{0, "ns"}
                             : u < kMillisecond ? std::pair{3, "\u00b5s"}
                                                : std::pair{6, "ms"};
    std::uint64_t scale = precision == 0 ? 1 : precision == 3 ? kMicrosecond : kMillisecond;
    out += std::to_string(u / scale) + fraction(u % scale, precision) + unit;
    return out;
  }
  std::uint64_t seconds = u / kSecond;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  out += std::to_string(seconds % 60) + fraction(u % kSecond, 9) + "s";
  return out;
}

}  // namespace tarnwick
