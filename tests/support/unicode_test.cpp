// The Unicode tables answer alike on every platform; these cases are checked
// on POSIX and, under wine, on Windows.
#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::unicode {
namespace {

struct ClassCase {
  char32_t c;
  bool whiteSpace, letter, digit, printable;
};

TEST(Unicode, CharacterClasses) {
  const ClassCase cases[] = {
      // c        space  letter digit  printable
      {U' ', true, false, false, true},
      {U'\t', true, false, false, false},
      {0x0085, true, false, false, false},   // next line
      {0x00A0, true, false, false, false},   // no-break space
      {0x2028, true, false, false, false},   // line separator
      {0x3000, true, false, false, false},   // ideographic space
      {0x200B, false, false, false, false},  // zero width space: a format character
      {0x180E, false, false, false, false},  // Mongolian vowel separator: no longer a space
      {U'a', false, true, false, true},
      {0x00E9, false, true, false, true},    // é
      {0x03A9, false, true, false, true},    // Ω
      {0x0436, false, true, false, true},    // ж
      {0x4E2D, false, true, false, true},    // 中, inside a range of the data file
      {0x01C5, false, true, false, true},    // ǅ, title case
      {0x02B0, false, true, false, true},    // ʰ, modifier letter
      {U'7', false, false, true, true},
      {0x0663, false, false, true, true},    // Arabic-Indic three
      {0x096B, false, false, true, true},    // Devanagari five
      {0xFF17, false, false, true, true},    // fullwidth seven
      {0x1D7CE, false, false, true, true},   // mathematical bold zero
      {0x00B2, false, false, false, true},   // ², a number but no decimal digit
      {0x216B, false, false, false, true},   // Ⅻ, a letter number
      {U'_', false, false, false, true},
      {0x20AC, false, false, false, true},   // €
      {0x1F600, false, false, false, true},  // an emoji
      {0x0301, false, false, false, true},   // combining acute accent
      {0x007F, false, false, false, false},  // delete
      {0x00AD, false, false, false, false},  // soft hyphen: a format character
      {0xE000, false, false, false, false},  // private use
      {0x0378, false, false, false, false},  // unassigned
      {0xD800, false, false, false, false},  // surrogate
      {0x10FFFF, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace);
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isDecimalDigit(c.c), c.digit);
    EXPECT_EQ(isPrintable(c.c), c.printable);
  }
}

TEST(Unicode, SimpleCaseFolding) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},      {U'a', U'a'},      {U'1', U'1'},
      {0x03A3, 0x03C3},  // Σ
      {0x03C2, 0x03C3},  // final ς folds with σ
      {0x03C3, 0x03C3},
      {0x00DF, 0x00DF},  // ß has only a full folding ("ss")
      {0x1E9E, 0x00DF},  // capital sharp s
      {0x212A, U'k'},    // Kelvin sign
      {0x0130, 0x0130},  // İ has no simple folding outside Turkish
      {0x01C4, 0x01C6},  {0x01C5, 0x01C6},  // Ǆ, ǅ
      {0x10400, 0x10428},  // Deseret, outside the basic plane
  };
  for (auto [from, to] : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(simpleFold(from)), static_cast<std::uint32_t>(to))
        << "U+" << std::hex << static_cast<std::uint32_t>(from);
  }
}

TEST(Unicode, LowerCase) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'Q', U'q'},     {U'q', U'q'},     {0x03A3, 0x03C3},  {0x00C4, 0x00E4},
      {0x0130, U'i'},   // İ lower-cases to i
      {0x1E9E, 0x00DF}, {0x2126, 0x03C9},  // ohm sign to ω
      {0x00DF, 0x00DF}, {0x0663, 0x0663},
  };
  for (auto [from, to] : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(toLower(from)), static_cast<std::uint32_t>(to))
        << "U+" << std::hex << static_cast<std::uint32_t>(from);
  }
  EXPECT_EQ(toLower("No Server RUNNING \u00c4\u00d6 \u03a3\U00010400"), "no server running \u00e4\u00f6 \u03c3\U00010428");
  // The length may change (İ is two bytes, i one); invalid bytes stay.
  EXPECT_EQ(toLower("\u0130X\xff\xc3"), std::string("ix\xff\xc3"));
  EXPECT_EQ(toLower(""), "");
}

}  // namespace
}  // namespace tarnwick::unicode
