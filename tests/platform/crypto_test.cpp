// HMAC-SHA256, comparison and random bytes from the platform's library; the
// same cases run on POSIX (OpenSSL) and under wine (CNG).
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>

namespace tarnwick::platform {
namespace {

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Crypto, HMACSHA256KnownAnswers) {
  struct Case {
    std::string key, message, digest;
  };
  const Case cases[] = {
      // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key and an empty message are both valid input.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto digest = hmacSHA256(asBytes(c.key), asBytes(c.message));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(hex(*digest), c.digest) << c.message;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual(asBytes(""), asBytes("")));
  EXPECT_TRUE(constantTimeEqual(asBytes("same bytes"), asBytes("same bytes")));
  EXPECT_FALSE(constantTimeEqual(asBytes("same bytes"), asBytes("same byteS")));
  EXPECT_FALSE(constantTimeEqual(asBytes("Same bytes"), asBytes("same bytes")));
  EXPECT_FALSE(constantTimeEqual(asBytes("short"), asBytes("shorter")));
  EXPECT_FALSE(constantTimeEqual(asBytes(""), asBytes("x")));
}

TEST(Crypto, SecureRandomGivesTheLengthAskedAndFreshBytes) {
  auto empty = secureRandom(0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto a = secureRandom(32), b = secureRandom(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // two equal 256-bit draws would mean a broken source
  auto large = secureRandom(100000);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 100000u);
  EXPECT_NE(std::count(large->begin(), large->end(), std::uint8_t{0}), 100000);
}

}  // namespace
}  // namespace tarnwick::platform
