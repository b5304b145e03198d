#include <gtest/gtest.h>

#include "support/base64.hpp"

namespace tarnwick {
namespace {

using enum Base64Alphabet;
using enum Base64Padding;

TEST(Base64, EncodeForms) {
  struct Case {
    std::string data;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string text;
  };
  const std::string awkward = "\xfb\xff\xfe";  // uses the two alphabet-specific characters
  const Case cases[] = {
      {"", Standard, Padded, ""},
      {"f", Standard, Padded, "Zg=="},
      {"fo", Standard, Padded, "Zm8="},
      {"foo", Standard, Padded, "Zm9v"},
      {"foob", Standard, Unpadded, "Zm9vYg"},
      {"fooba", URLSafe, Padded, "Zm9vYmE="},
      {"foobar", URLSafe, Unpadded, "Zm9vYmFy"},
      {awkward, Standard, Padded, "+//+"},
      {awkward, URLSafe, Unpadded, "-__-"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(asBytes(c.data), c.alphabet, c.padding), c.text);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"", Standard, Padded, ""},
      {"", URLSafe, Unpadded, ""},
      {"Zg==", Standard, Padded, "f"},
      {"Zm8=", Standard, Padded, "fo"},
      {"Zm9vYmFy", Standard, Padded, "foobar"},
      {"Zg", Standard, Padded, std::nullopt},      // padding required
      {"Zg=", Standard, Padded, std::nullopt},     // incomplete padding
      {"Zg===", Standard, Padded, std::nullopt},
      {"Z===", Standard, Padded, std::nullopt},
      {"====", Standard, Padded, std::nullopt},
      {"Zg==Zg==", Standard, Padded, std::nullopt},  // padding only at the end
      {"Zg", Standard, Unpadded, "f"},
      {"Zg==", Standard, Unpadded, std::nullopt},  // no padding accepted
      {"Zm9vY", Standard, Unpadded, std::nullopt},  // a lone trailing character
      {"+//+", Standard, Padded, "\xfb\xff\xfe"},
      {"-__-", Standard, Padded, std::nullopt},
      {"-__-", URLSafe, Padded, "\xfb\xff\xfe"},
      {"+//+", URLSafe, Unpadded, std::nullopt},
      {"Zm9v\n", Standard, Unpadded, std::nullopt},  // no white space
      {"Zm 9v", Standard, Unpadded, std::nullopt},
      {"Zh==", Standard, Padded, "f"},  // unused low bits are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base64Decode(c.text, c.alphabet, c.padding);
    ASSERT_EQ(got.has_value(), c.data.has_value());
    if (got) {
      EXPECT_EQ(asText(*got), *c.data);
    }
  }
}

TEST(Base64, RoundTripEveryLengthAndForm) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {Standard, URLSafe}) {
      for (auto padding : {Padded, Unpadded}) {
        const auto text = base64Encode(data, alphabet, padding);
        EXPECT_EQ(base64Decode(text, alphabet, padding), data) << text;
      }
    }
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace tarnwick
