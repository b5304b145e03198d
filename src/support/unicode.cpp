#include "support/unicode.hpp"

#include <algorithm>

#include "support/unicode_tables.hpp"
#include "support/utf8.hpp"

namespace tarnwick::unicode {
namespace {

using tables::Mapping;
using tables::Range;

bool inRanges(const Range* ranges, std::size_t count, char32_t c) {
  const Range* end = ranges + count;
  // The first range that ends at or after c.
  const Range* it = std::lower_bound(ranges, end, c, [](const Range& r, char32_t v) { return r.last < v; });
  return it != end && it->first <= c;
}

char32_t mapped(const Mapping* mappings, std::size_t count, char32_t c) {
  const Mapping* end = mappings + count;
  const Mapping* it = std::lower_bound(mappings, end, c, [](const Mapping& m, char32_t v) { return m.from < v; });
  return it != end && it->from == c ? it->to : c;
}

}  // namespace

bool isWhiteSpace(char32_t c) { return inRanges(tables::kWhiteSpace, tables::kWhiteSpaceCount, c); }
bool isLetter(char32_t c) { return inRanges(tables::kLetter, tables::kLetterCount, c); }
bool isDecimalDigit(char32_t c) { return inRanges(tables::kDecimalDigit, tables::kDecimalDigitCount, c); }
bool isPrintable(char32_t c) { return c == U' ' || inRanges(tables::kGraphic, tables::kGraphicCount, c); }

char32_t simpleFold(char32_t c) { return mapped(tables::kSimpleFold, tables::kSimpleFoldCount, c); }
char32_t toLower(char32_t c) { return mapped(tables::kLower, tables::kLowerCount, c); }

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Utf8Rune rune = decodeUtf8(text);
    if (rune.valid) {
      appendUtf8(out, toLower(rune.value));
    } else {
      out += text.front();
    }
    text.remove_prefix(rune.width);
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    Utf8Rune r = decodeUtf8(text);
    if (!r.valid || !isWhiteSpace(r.value)) break;
    text.remove_prefix(r.width);
  }
  // Where the last character that is not white space ends.
  std::size_t end = 0, i = 0;
  while (i < text.size()) {
    Utf8Rune r = decodeUtf8(text.substr(i));
    i += r.width;
    if (!r.valid || !isWhiteSpace(r.value)) end = i;
  }
  return text.substr(0, end);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Utf8Rune x = decodeUtf8(a.substr(i));
    Utf8Rune y = decodeUtf8(b.substr(j));
    if (x.valid != y.valid) return false;
    if (x.valid) {
      if (x.value != y.value && simpleFold(x.value) != simpleFold(y.value)) return false;
    } else if (a[i] != b[j]) {
      return false;
    }
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tarnwick::unicode
