// Decoding one UTF-8 character at a time, strictly: overlong forms,
// surrogates and values past U+10FFFF are invalid; and encoding one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

struct Utf8Rune {
  char32_t value = 0;     // meaningful only when valid
  std::size_t width = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
  // When invalid: how many leading bytes begin a well-formed sequence that
  // the end of the text or a wrong byte cut short (0 when the first byte
  // starts none). Equal to the text's size when the text ends inside it.
  std::size_t prefix = 0;
};

// Decodes the character at the start of a non-empty text. An invalid or
// truncated sequence yields valid == false with width 1, so callers step
// over exactly one byte.
constexpr Utf8Rune decodeUtf8(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true, 0};
  std::size_t width;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {};
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (i == s.size()) return {0, 1, false, i};
    unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0, 1, false, i};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, width, true, 0};
}

// Appends the UTF-8 of a code point (at most U+10FFFF) to out.
inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tarnwick
