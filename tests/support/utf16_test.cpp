// Text that reaches a console in pieces: a character split between two
// writes or two reads comes out whole, and anything that is not a character
// becomes U+FFFD without taking its neighbour along.
#include "support/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

std::u16string decodePieces(const std::vector<std::string_view>& pieces) {
  Utf8ToUtf16 decoder;
  std::u16string out;
  for (std::string_view piece : pieces) decoder.decode(piece, out);
  return out;
}

// The text fed whole, split in two at every position, and one byte at a
// time: each must give the same UTF-16.
void expectDecodesInAnyPieces(std::string_view text, const std::u16string& want) {
  EXPECT_EQ(decodePieces({text}), want) << "whole";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(decodePieces({text.substr(0, cut), text.substr(cut)}), want) << "split at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  EXPECT_EQ(decodePieces(bytes), want) << "byte by byte";
}

struct Case {
  std::string_view utf8;
  std::u16string utf16;
};

TEST(Utf8ToUtf16, EverySequenceLengthSplitAnywhere) {
  const Case cases[] = {
      {"A", u"A"},
      {"\x7F", u"\x7F"},
      {"\xC2\x80", u"\u0080"},
      {"\xC3\xA9", u"\u00E9"},          // é
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE2\x80\x94", u"\u2014"},      // —
      {"\xE4\xB8\xAD", u"\u4E2D"},      // 中
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a pair: D83D DE00
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
    // Between ASCII neighbours, which must come through untouched.
    const std::string text = "x" + std::string(c.utf8) + "y";
    expectDecodesInAnyPieces(text, u"x" + c.utf16 + u"y");
  }
}

TEST(Utf8ToUtf16, InvalidBytesBecomeReplacementsAndSpareTheNextCharacter) {
  const Case cases[] = {
      {"\x80"
       "A",
       u"\uFFFDA"},  // a lone continuation byte
      {"\xBF\xBF"
       "A",
       u"\uFFFD\uFFFDA"},
      {"\xC0\xAF"
       "A",
       u"\uFFFD\uFFFDA"},  // overlong '/' in two bytes
      {"\xE0\x80\xAF"
       "A",
       u"\uFFFD\uFFFD\uFFFDA"},  // overlong '/' in three bytes
      {"\xF0\x80\x80\xAF"
       "A",
       u"\uFFFD\uFFFD\uFFFD\uFFFDA"},  // overlong '/' in four bytes
      {"\xED\xA0\x80"
       "A",
       u"\uFFFD\uFFFD\uFFFDA"},  // the surrogate U+D800
      {"\xED\xBF\xBF"
       "A",
       u"\uFFFD\uFFFD\uFFFDA"},  // the surrogate U+DFFF
      {"\xF4\x90\x80\x80"
       "A",
       u"\uFFFD\uFFFD\uFFFD\uFFFDA"},  // past U+10FFFF
      {"\xFF"
       "A",
       u"\uFFFDA"},
      {"\xC3"
       "A",
       u"\uFFFDA"},  // truncated sequences followed by ASCII
      {"\xE4\xB8"
       "A",
       u"\uFFFDA"},
      {"\xF0\x9F\x98"
       "A",
       u"\uFFFDA"},
      {"\xE4\xB8\xC3\xA9", u"\uFFFD\u00E9"},  // ... and by another character
      {"\xF0\x9F\xE4\xB8\xAD", u"\uFFFD\u4E2D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
    expectDecodesInAnyPieces(c.utf8, c.utf16);
  }
}

TEST(Utf8ToUtf16, IncompleteSequenceWaitsForTheNextWrite) {
  Utf8ToUtf16 decoder;
  std::u16string out;
  decoder.decode("a\xE4\xB8", out);
  EXPECT_EQ(out, u"a");
  decoder.decode("\xAD", out);
  EXPECT_EQ(out, u"a\u4E2D");
}

std::string encodePieces(const std::vector<std::u16string_view>& pieces) {
  Utf16ToUtf8 encoder;
  std::string out;
  for (std::u16string_view piece : pieces) encoder.encode(piece, out);
  return out;
}

TEST(Utf16ToUtf8, SurrogatePairSplitAcrossTwoReads) {
  Utf16ToUtf8 encoder;
  std::string out;
  encoder.encode(u"a\xD83D", out);
  EXPECT_EQ(out, "a");
  encoder.encode(u"\xDE00"
                 "b",
                 out);
  EXPECT_EQ(out, "a\xF0\x9F\x98\x80"
                 "b");
}

TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeReplacements) {
  struct EncodeCase {
    std::vector<std::u16string_view> pieces;
    std::string_view utf8;
  };
  const EncodeCase cases[] = {
      {{u"\xD83D"
        "a"},
       "\xEF\xBF\xBD"
       "a"},  // a high surrogate, then a normal character
      {{u"\xD83D", u"a"},
       "\xEF\xBF\xBD"
       "a"},  // ... in the next read
      {{u"\xD83D\x4E2D"}, "\xEF\xBF\xBD\xE4\xB8\xAD"},
      {{u"\xDE00"
        "a"},
       "\xEF\xBF\xBD"
       "a"},  // a low surrogate alone
      {{u"\xD83D\xD83D\xDE00"}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // two highs, one pair
      {{u"\xD83D", u"\xD83D", u"\xDE00"}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {{u"\xDE00\xD83D"}, "\xEF\xBF\xBD"},  // the high still waits
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(encodePieces(c.pieces), c.utf8) << testing::PrintToString(std::string(c.utf8));
  }
}

TEST(Utf16ToUtf8, EncodesWhatTheDecoderDecodes) {
  const std::string_view text = "A\x7F\xC2\x80\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE2\x80\x94\xE4\xB8\xAD\xEF\xBF\xBF"
                                "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  EXPECT_EQ(encodePieces({decodePieces({text})}), text);
}

}  // namespace
}  // namespace tarnwick
