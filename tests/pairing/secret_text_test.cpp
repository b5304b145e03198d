#include <gtest/gtest.h>

#include "pairing/pairing.hpp"
#include "platform/host.hpp"
#include "support/base64.hpp"

namespace tarnwick {
namespace {

Bytes secretBytes() {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(200 + i);
  return s;
}

TEST(DecodePairingSecret, FourFormsInOrder) {
  const Bytes secret = secretBytes();
  struct Case {
    const char* form;
    std::string text;
  };
  // The same 32 bytes in each form; the text uses the alphabet-specific
  // characters, so each decodes by exactly one form.
  const Case cases[] = {
      {"standard, padded", "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc="},
      {"standard, unpadded", "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc"},
      {"URL-safe, padded", "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc="},
      {"URL-safe, unpadded", "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"},
  };
  for (const auto& c : cases) {
    const auto got = decodePairingSecret(c.text);
    ASSERT_TRUE(got) << c.form;
    EXPECT_EQ(*got, secret) << c.form;
  }
}

TEST(DecodePairingSecret, AnyLengthOrNotBase64) {
  EXPECT_EQ(decodePairingSecret(""), Bytes{});
  EXPECT_EQ(decodePairingSecret("Zm9v"), Bytes({'f', 'o', 'o'}));
  EXPECT_EQ(decodePairingSecret("Zg"), Bytes({'f'}));
  for (const std::string bad : {"yMnK!", "Zg=", "+_==", "a", "Zm9v\n", " Zm9v", "Zg==="}) {
    const auto got = decodePairingSecret(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "not base64");
  }
}

TEST(PairingURL, ShapeAndEscaping) {
  const Bytes secret = secretBytes();
  const std::string encoded = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
  EXPECT_EQ(base64URLEncode(secret), encoded);
  struct Case {
    std::string host;
    std::int64_t port;
    std::string query;
  };
  const Case cases[] = {
      {"office-pc", 8910, "host=office-pc&port=8910&secret=" + encoded},
      {"my pc", 7000, "host=my+pc&port=7000&secret=" + encoded},
      {"a.b_c~d", 1, "host=a.b_c~d&port=1&secret=" + encoded},
      {"x&y=z?#/+%", 0, "host=x%26y%3Dz%3F%23%2F%2B%25&port=0&secret=" + encoded},
      {"caf\xc3\xa9\x01", -5, "host=caf%C3%A9%01&port=-5&secret=" + encoded},
      {"localhost", 8910, "host=localhost&port=8910&secret=" + encoded},
  };
  for (const auto& c : cases) EXPECT_EQ(pairingURL(c.host, c.port, secret), "tarnwick://pair?" + c.query);
}

TEST(PairingURL, SecretPartIsUnpaddedURLSafe) {
  // 0xFB and 0xFF bytes give "+" and "/" in the standard alphabet.
  for (const Bytes& secret : {Bytes(32, 0xFB), Bytes(32, 0xFF), secretBytes()}) {
    const auto url = pairingURL("h", 1, secret);
    const auto part = url.substr(url.find("&secret=") + 8);
    EXPECT_EQ(part.size(), 43u);
    EXPECT_EQ(part.find_first_of("=+/%"), std::string::npos) << part;
    EXPECT_EQ(decodePairingSecret(part), secret);
  }
}

TEST(Hostname, NeverEmptyAndTheSystemName) {
  const std::string name = hostname();
  EXPECT_FALSE(name.empty());
  const auto system = platform::systemHostName();
  if (system && !system->empty()) {
    EXPECT_EQ(name, *system);
  } else {
    EXPECT_EQ(name, "localhost");
  }
}

}  // namespace
}  // namespace tarnwick
