// Tokens, token hashes, password hashes, user codes and machine
// identifiers as the hub issues and checks them.
#include "hub/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/base64.hpp"

namespace tarnwick::hub {
namespace {

using ::testing::MatchesRegex;

TEST(Secrets, TokensAre256RandomBitsInUnpaddedBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = newToken();
    EXPECT_EQ(token.size(), 43u) << token;
    auto raw = base64Decode(token, Base64Alphabet::URLSafe, Base64Padding::Unpadded);
    ASSERT_TRUE(raw) << token;
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Secrets, TokenHashIsLowerCaseHexSHA256) {
  // FIPS 180-2's first example.
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string token = newToken();
  EXPECT_THAT(tokenHash(token), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(sameHash(tokenHash(token), tokenHash(std::string(token))));
  EXPECT_FALSE(sameHash(tokenHash(token), tokenHash(newToken())));
  EXPECT_FALSE(sameHash(tokenHash(token), tokenHash(token).substr(1)));
}

TEST(Secrets, PasswordHashRoundTripAndRefusals) {
  auto stored = hashPassword("correct horse battery staple");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->starts_with("$argon2id$")) << *stored;
  EXPECT_TRUE(verifyPassword(*stored, "correct horse battery staple"));
  EXPECT_FALSE(verifyPassword(*stored, "correct horse battery stapl"));
  EXPECT_FALSE(verifyPassword(*stored, "Correct horse battery staple"));
  EXPECT_FALSE(verifyPassword(*stored, ""));

  // Salted: the same password never gives the same text twice.
  auto again = hashPassword("correct horse battery staple");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
  EXPECT_TRUE(verifyPassword(*again, "correct horse battery staple"));

  // A stored text that is no hash at all, or one cut short, matches nothing.
  EXPECT_FALSE(verifyPassword("", ""));
  EXPECT_FALSE(verifyPassword("correct horse battery staple", "correct horse battery staple"));
  EXPECT_FALSE(verifyPassword(stored->substr(0, stored->size() - 4), "correct horse battery staple"));
  EXPECT_FALSE(verifyPassword(std::string(1000, 'x'), "x"));
}

TEST(Secrets, UserCodesUseEveryLetterOfTheAlphabet) {
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = newUserCode();
    ASSERT_THAT(code, MatchesRegex("[BCDFGHJKLMNPQRSTVWXZ]{8}"));
    for (char c : code) ++counts[c];
  }
  // 16000 letters, 800 expected of each; the bounds are seven standard
  // deviations away, so only a skewed draw falls outside them.
  ASSERT_EQ(counts.size(), kUserCodeAlphabet.size());
  for (const auto& [letter, count] : counts) {
    EXPECT_GT(count, 600) << letter;
    EXPECT_LT(count, 1000) << letter;
  }
}

TEST(Secrets, UserCodeFormatAndNormalization) {
  EXPECT_EQ(formatUserCode("BCDFGHJK"), "BCDF-GHJK");
  const std::string fresh = newUserCode();
  EXPECT_EQ(normalizeUserCode(formatUserCode(fresh)), fresh);

  struct Case {
    std::string typed;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"BCDFGHJK", "BCDFGHJK"},
      {"BCDF-GHJK", "BCDFGHJK"},
      {"bcdf-ghjk", "BCDFGHJK"},
      {" bCdF gHjK ", "BCDFGHJK"},
      {"B-C-D-F-G-H-J-K", "BCDFGHJK"},
      {"--zxwv  tsrq--", "ZXWVTSRQ"},
      {"", std::nullopt},
      {"----", std::nullopt},
      {"BCDF-GHJ", std::nullopt},     // seven letters
      {"BCDF-GHJKL", std::nullopt},   // nine
      {"BCDF-GHJA", std::nullopt},    // a vowel
      {"BCDF-GHJY", std::nullopt},    // Y is not in the alphabet
      {"BCDF-GHJ1", std::nullopt},    // a digit
      {"BCDF_GHJK", std::nullopt},    // only dashes and spaces are dropped
      {"BCDF\tGHJK", std::nullopt},
      {"BCDF-GHJ\xC3\x9F", std::nullopt},  // non-ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUserCode(c.typed), c.code) << '"' << c.typed << '"';
}

TEST(Secrets, MachineIDsAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = newMachineID();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tarnwick::hub
