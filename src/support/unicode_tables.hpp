// The tables behind support/unicode.hpp, generated at build time from the
// Unicode Character Database (scripts/unicode_tables.py). Internal to
// support/unicode.cpp.
#pragma once

#include <cstddef>

namespace tarnwick::unicode::tables {

// Code points first..last, inclusive; sorted, disjoint, not adjacent.
struct Range {
  char32_t first;
  char32_t last;
};

// One code point's mapping; sorted by from.
struct Mapping {
  char32_t from;
  char32_t to;
};

extern const Range kWhiteSpace[];       // property White_Space
extern const std::size_t kWhiteSpaceCount;
extern const Range kLetter[];           // general category L
extern const std::size_t kLetterCount;
extern const Range kDecimalDigit[];     // general category Nd
extern const std::size_t kDecimalDigitCount;
extern const Range kGraphic[];          // general categories L, M, N, P, S
extern const std::size_t kGraphicCount;
extern const Mapping kSimpleFold[];     // CaseFolding.txt, statuses C and S
extern const std::size_t kSimpleFoldCount;
extern const Mapping kLower[];          // simple lower-case mapping of UnicodeData.txt
extern const std::size_t kLowerCount;

}  // namespace tarnwick::unicode::tables
