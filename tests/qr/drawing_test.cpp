// The QR code of the pairing URL: what is drawn decodes (with a real
// decoder) to the exact URL, keeps its quiet zone and medium error
// correction, fits 80 columns, and is drawn only when a person can see it.
#include <gtest/gtest.h>

#include <string>

#include "pairing/pairing.hpp"
#include "pairing/qr.hpp"
#include "qr/qr_support.hpp"

namespace tarnwick {
namespace {

using testing::decodeWithZbar;
using testing::parseDrawing;

Bytes sampleSecret() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(251 - i * 13);
  return secret;
}

// Splits the drawing into its lines (without their newlines).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(QRDrawing, DecodesToTheExactURL) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  const Bytes secret = sampleSecret();
  const std::string urls[] = {
      pairingURL("office-pc", 8910, secret),  // the usual shape, about 90 characters
      pairingURL("vm", 0, secret),
      pairingURL("Büro PC", 65535, secret),  // escaped: "+" and "%C3%BC"
      pairingURL("build-agent-07.eu-west.corp.example.internal", 8910, secret),
      "tarnwick://pair?host=a&port=1&secret=",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string text = pairingQRText(url);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with("\n\n")) << "an empty line follows the code";
    auto grid = parseDrawing(text);
    ASSERT_TRUE(grid) << grid.error();
    const int size = static_cast<int>(grid->size());
    EXPECT_LE(size, kQRMaxColumns);

    // Four light modules on every side.
    for (int i = 0; i < size; ++i) {
      for (int d = 0; d < kQRQuietZone; ++d) {
        EXPECT_FALSE((*grid)[d][i] || (*grid)[size - 1 - d][i] || (*grid)[i][d] || (*grid)[i][size - 1 - d])
            << "dark module in the quiet zone at " << i << "," << d;
      }
    }
    // The format information beside the top-left finder starts with the
    // error correction level, masked: dark, light means medium (M).
    const int q = kQRQuietZone;
    EXPECT_TRUE((*grid)[q + 8][q + 0]);
    EXPECT_FALSE((*grid)[q + 8][q + 1]);

    auto decoded = decodeWithZbar(*grid);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, url);
  }
}

TEST(QRDrawing, EveryLinePaintsBlackOnWhiteAndResetsBeforeItsNewline) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  auto matrix = encodeQR(pairingURL("office-pc", 8910, sampleSecret()));
  ASSERT_TRUE(matrix) << matrix.error().message();
  const auto lines = linesOf(drawQR(*matrix));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(matrix->Width + 2 * kQRQuietZone + 1) / 2);
  for (const std::string& line : lines) {
    // Light modules are drawn as white background, never as the terminal's
    // own, so the code reads the same on dark and light themes.
    ASSERT_TRUE(line.starts_with("\x1b[")) << line;
    const std::string params = line.substr(2, line.find('m') - 2);
    EXPECT_NE((";" + params + ";").find(";30;"), std::string::npos) << params;
    EXPECT_TRUE((";" + params + ";").find(";47;") != std::string::npos ||
                (";" + params + ";").find(";107;") != std::string::npos)
        << params;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
    EXPECT_EQ(testing::withoutControls(line).find_first_not_of(" \u2580\u2584\u2588"), std::string::npos);
  }
}

TEST(QRDrawing, NothingIsDrawnWhenTheCodeWouldNotFitEightyColumns) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  const Bytes secret = sampleSecret();
  // Host names grow the code a version at a time; the widest that fits
  // still decodes, the next is left out.
  std::size_t widest = 0;
  std::string host;
  for (std::size_t length = 1; length <= 400; length += 1) {
    host.assign(length, 'h');
    const std::string url = pairingURL(host, 8910, secret);
    auto matrix = encodeQR(url);
    ASSERT_TRUE(matrix) << matrix.error().message();
    const bool fits = matrix->Width + 2 * kQRQuietZone <= kQRMaxColumns;
    EXPECT_EQ(pairingQRText(url).empty(), !fits) << length;
    if (fits) widest = length;
  }
  ASSERT_GT(widest, 0u);
  ASSERT_LT(widest, 400u);
  const std::string url = pairingURL(std::string(widest, 'h'), 8910, secret);
  auto grid = parseDrawing(pairingQRText(url));
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_GT(grid->size(), static_cast<std::size_t>(kQRMaxColumns - 4));
  auto decoded = decodeWithZbar(*grid);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, url);
}

TEST(QRDrawing, TextThatNoCodeHoldsIsAnError) {
  if (!qrSupported()) GTEST_SKIP() << "this build has no QR encoder";
  EXPECT_FALSE(encodeQR(std::string(8000, 'x')));
  EXPECT_FALSE(encodeQR(std::string("a\0b", 3)));
  EXPECT_EQ(pairingQRText(std::string(8000, 'x')), "");
}

TEST(QRPolicy, DrawnOnlyOnATerminalThatAllowsColour) {
  struct Case {
    bool requested;
    bool terminal;
    const char* noColor;
    const char* term;
    bool drawn;
  };
  const Case cases[] = {
      {true, true, nullptr, "xterm-256color", true},
      {true, true, nullptr, nullptr, true},
      {true, true, "", "xterm", true},        // NO_COLOR counts only when non-empty
      {true, true, "1", "xterm", false},
      {true, true, "0", "xterm", false},      // any non-empty value
      {true, true, nullptr, "dumb", false},
      {true, true, nullptr, "dumb-ish", true},
      {true, false, nullptr, "xterm", false},  // redirected
      {false, true, nullptr, "xterm", false},  // --qr=false
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrWanted(c.requested, c.terminal, c.noColor, c.term), c.drawn)
        << c.requested << c.terminal << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
}  // namespace tarnwick
