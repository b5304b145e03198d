#include "support/utf16.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace tarnwick {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

void Utf8ToUtf16::decode(std::string_view bytes, std::u16string& out) {
  std::size_t i = 0;
  // The held bytes are the start of a well-formed sequence: add one byte at
  // a time until it is complete or broken.
  while (pendingSize_ > 0 && i < bytes.size()) {
    pending_[pendingSize_++] = bytes[i++];
    const Utf8Rune rune = decodeUtf8(std::string_view(pending_, pendingSize_));
    if (rune.valid) {
      appendUtf16(out, rune.value);
      pendingSize_ = 0;
    } else if (rune.prefix < pendingSize_) {
      // The byte just added breaks the sequence: the held bytes are one
      // ill-formed part, and that byte is decoded afresh.
      out += static_cast<char16_t>(kReplacement);
      pendingSize_ = 0;
      --i;
    }
  }
  while (i < bytes.size()) {
    const Utf8Rune rune = decodeUtf8(bytes.substr(i));
    if (rune.valid) {
      appendUtf16(out, rune.value);
      i += rune.width;
    } else if (rune.prefix > 0 && i + rune.prefix == bytes.size()) {
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), pending_);
      pendingSize_ = rune.prefix;
      break;
    } else {
      out += static_cast<char16_t>(kReplacement);
      i += std::max<std::size_t>(rune.prefix, 1);
    }
  }
}

void Utf16ToUtf8::encode(std::u16string_view units, std::string& out) {
  for (const char16_t u : units) {
    if (highSurrogate_ != 0) {
      const char16_t high = highSurrogate_;
      highSurrogate_ = 0;
      if (isLowSurrogate(u)) {
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      appendUtf8(out, kReplacement);
    }
    if (isHighSurrogate(u)) {
      highSurrogate_ = u;
    } else if (isLowSurrogate(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
}

}  // namespace tarnwick
