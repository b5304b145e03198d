#include "support/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesExactlyWhatIsNotPrintable) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // printable valid UTF-8 stays as it is
      {"h\u00e9llo \u65e5\u672c \U0001F600 \U0001D11E \ufffd", "\"h\u00e9llo \u65e5\u672c \U0001F600 \U0001D11E \ufffd\""},
      // spaces other than U+0020, format, private-use, C1 controls, unassigned
      {"\u00a0\u200b\ufeff\u2028\u0085\ue000", R"("\u00a0\u200b\ufeff\u2028\u0085\ue000")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      // invalid UTF-8: each offending byte on its own
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\x80\u00e9", "\"\\x80\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

// Only what could steer a terminal is escaped, the way quote writes it: C0
// controls, DEL, C1 controls (U+0080..U+009F) and bytes that are not UTF-8
// (a lone 0x9b is an 8-bit CSI to some terminals).
TEST(EscapeControls, EscapesControlCharactersAndNothingElse) {
  const QuoteCase cases[] = {
      {"", ""},
      {"plain \"text\", a \\ and 'quotes'", "plain \"text\", a \\ and 'quotes'"},
      {std::string("\0\x01\a\b\t\n\v\f\r\x1f", 10), R"(\x00\x01\a\b\t\n\v\f\r\x1f)"},
      {"\x7f\u0080\u0085\u009b\u009f", R"(\x7f\u0080\u0085\u009b\u009f)"},
      // escape sequences: CSI, OSC ended by BEL, a hyperlink ended by ST
      {"\x1b[2J\x1b[1;31mred\x1b[0m", R"(\x1b[2J\x1b[1;31mred\x1b[0m)"},
      {"\x1b]0;title\x07\x1b]8;;http://x\x1b\\link", R"(\x1b]0;title\a\x1b]8;;http://x\x1b\link)"},
      // printable non-ASCII stays, and so do characters that print nothing
      // but steer nothing (no-break space, zero-width space, soft hyphen)
      {"h\u00e9llo \u65e5\u672c \U0001F600 \u00a0\u200b\u00ad", "h\u00e9llo \u65e5\u672c \U0001F600 \u00a0\u200b\u00ad"},
      // invalid UTF-8: each offending byte on its own
      {"\x9b" "31m", R"(\x9b31m)"},
      {"a\xc3", R"(a\xc3)"},
      {"\xe2\x82\x1b", R"(\xe2\x82\x1b)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xc0\x9b", R"(\xc0\x9b)"},  // an overlong CSI
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << "input bytes: " << c.in;
}

TEST(FormatDuration, UsesTheLargestUnitsWithoutRounding) {
  const struct {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {3605s, "1h0m5s"},
      {1h + 2min + 500ms, "1h2m0.5s"},
      {100h, "100h0m0s"},
      {-5s, "-5s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count() << "ns";
}

}  // namespace
}  // namespace tarnwick
