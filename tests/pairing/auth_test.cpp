#include <gtest/gtest.h>

#include <limits>

#include "pairing/pairing.hpp"
#include "support/base64.hpp"

namespace tarnwick {
namespace {

constexpr std::int64_t kNow = 1700000000;

Bytes testSecret() {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// A clock the test moves by hand, shared by verifyAuth and its cache.
struct AuthFixture : ::testing::Test {
  std::int64_t now = kNow;
  SecondsClock clock = [this] { return now; };
  authNonceCache cache{clock};
  Bytes secret = testSecret();

  std::string verify(const AuthPayload& p) {
    return verifyAuth(secret, p.DeviceID, p.Nonce, p.Timestamp, p.HMAC, clock, cache);
  }
  AuthPayload request(std::string nonce, std::int64_t timestamp, std::string device = "phone") {
    return makeAuthPayload(secret, device, nonce, timestamp);
  }
};

TEST_F(AuthFixture, RecipeMatchesReferenceHMAC) {
  // HMAC-SHA256 keyed with bytes 0..31 over "tarnwick-attach|<nonce>|1700000000",
  // computed independently.
  const auto p = makeAuthPayload(secret, "tarnwick-attach", "bm9uY2Utbm9uY2Utbm9uYw==", kNow);
  EXPECT_EQ(p.HMAC, "tvgMUwhGbRC1/gNjbPUSOKn0TabuzRs6wwOGkRjZuEA=");
  EXPECT_EQ(authMessage("", "\xc3\xa9", -42), "|\xc3\xa9|-42");
  EXPECT_EQ(base64Encode(authHMAC(secret, "", "\xc3\xa9", -42)), "F0H6os5BYZ0VGzvh+FX3WNXNUeUgM2urdU898CddOdk=");
  EXPECT_EQ(verify(p), "");
}

TEST_F(AuthFixture, FreshClientPayloadIsAccepted) {
  auto p = makeAuthPayload(secret, kAttachDeviceID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DeviceID, "tarnwick-attach");
  EXPECT_EQ(p->Nonce.size(), 24u);
  EXPECT_EQ(base64Decode(p->Nonce)->size(), 16u);
  now = unixSeconds();
  EXPECT_EQ(verify(*p), "");
  const auto second = makeAuthPayload(secret, kAttachDeviceID);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Nonce, p->Nonce);
}

TEST_F(AuthFixture, ReasonsInOrderOfChecks) {
  const auto valid = request("n1", kNow);
  std::string unpadded = valid.HMAC;
  unpadded.pop_back();  // the trailing "="
  const std::string wrongMac = request("other", kNow).HMAC;
  const std::string shortMac = base64Encode(Bytes(31, 0));
  struct Case {
    const char* name;
    AuthPayload p;
    std::string reason;
  };
  auto payload = [](std::string device, std::string nonce, std::int64_t timestamp, std::string hmac) {
    AuthPayload p;
    p.DeviceID = std::move(device);
    p.Nonce = std::move(nonce);
    p.Timestamp = timestamp;
    p.HMAC = std::move(hmac);
    return p;
  };
  const Case cases[] = {
      {"unpadded correct MAC", payload("phone", "n1", kNow, unpadded), "hmac not base64"},
      {"URL-safe alphabet", payload("phone", "n1", kNow, "_-_-"), "hmac not base64"},
      {"empty hmac is 0 bytes", payload("phone", "n1", kNow, ""), "hmac mismatch"},
      {"not base64 and stale", payload("phone", "n1", kNow - 3600, "!"), "hmac not base64"},
      {"wrong MAC, an hour old", payload("phone", "n1", kNow - 3600, wrongMac), "hmac mismatch"},
      {"31-byte MAC", payload("phone", "n1", kNow, shortMac), "hmac mismatch"},
      {"other device id", payload("tablet", "n1", kNow, valid.HMAC), "hmac mismatch"},
      {"other timestamp", payload("phone", "n1", kNow + 1, valid.HMAC), "hmac mismatch"},
      {"stale but valid", request("n1", kNow - 3600), "timestamp drift 3600s exceeds 30s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.p), c.reason) << c.name;
  }
  // None of the refusals above left a trace in the cache.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(verify(valid), "");
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(AuthFixture, DriftBoundaryBothWays) {
  struct Case {
    std::int64_t offset;
    std::string reason;
  };
  const Case cases[] = {
      {-30, ""},
      {30, ""},
      {-31, "timestamp drift 31s exceeds 30s"},
      {31, "timestamp drift 31s exceeds 30s"},
      {0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(verify(request("drift" + std::to_string(n++), kNow + c.offset)), c.reason) << c.offset;
  }
}

TEST_F(AuthFixture, ExtremeTimestampsGiveTheExactDrift) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(verify(request("a", lo)), "timestamp drift 9223372038554775808s exceeds 30s");
  EXPECT_EQ(verify(request("b", hi)), "timestamp drift 9223372035154775807s exceeds 30s");
  now = hi;
  EXPECT_EQ(verify(request("c", lo)), "timestamp drift 18446744073709551615s exceeds 30s");
}

TEST_F(AuthFixture, ReplayRefusedWhateverTheDevice) {
  const auto first = request("same-nonce", kNow);
  EXPECT_EQ(verify(first), "");
  EXPECT_EQ(verify(first), "nonce replayed within drift window");
  // The same nonce under another device id, with a MAC that matches it.
  EXPECT_EQ(verify(request("same-nonce", kNow, "tablet")), "nonce replayed within drift window");
  EXPECT_EQ(verify(request("other-nonce", kNow, "tablet")), "");
}

TEST_F(AuthFixture, SeparatorShiftedReplayRefused) {
  // Device "a|b" with nonce "c" and device "a" with nonce "b|c" sign the
  // same text "a|b|c|<time>", so the captured MAC fits both requests.
  const auto captured = request("c", kNow, "a|b");
  const AuthPayload shifted{"a", "b|c", kNow, captured.HMAC};
  EXPECT_EQ(authMessage(shifted.DeviceID, shifted.Nonce, kNow), authMessage("a|b", "c", kNow));
  EXPECT_EQ(verify(captured), "");
  EXPECT_EQ(verify(shifted), "nonce replayed within drift window");
  // In the other order too, in a fresh cache.
  authNonceCache other{clock};
  EXPECT_EQ(verifyAuth(secret, "a", "b|c", kNow, captured.HMAC, clock, other), "");
  EXPECT_EQ(verifyAuth(secret, "a|b", "c", kNow, captured.HMAC, clock, other), "nonce replayed within drift window");
  // A refused request leaves no entry behind.
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(AuthFixture, AdmittedMACIsForgottenWithItsNonce) {
  // Past the window and above half the capacity, pruning drops the nonce
  // and its MAC together; the drift rule alone then refuses the old request.
  const auto old = request("first", kNow);
  EXPECT_EQ(verify(old), "");
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(cache.acceptOnce("n" + std::to_string(i), kNow));
  now = kNow + 61;
  EXPECT_TRUE(cache.acceptOnce("later", now));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(verify(old), "timestamp drift 61s exceeds 30s");
  // With the clock set back the very same request passes again: neither
  // its nonce nor its MAC was left behind.
  now = kNow;
  EXPECT_EQ(verifyAuth(secret, "phone", "first", kNow, old.HMAC, clock, cache), "");
}

TEST_F(AuthFixture, LongNoncesAreRememberedExactly) {
  // The cache keeps a digest per nonce, not the nonce; nonces that differ
  // only in their last byte, however long, are still told apart.
  std::string a(1 << 20, 'x');
  std::string b = a;
  b.back() = 'y';
  EXPECT_TRUE(cache.acceptOnce(a, kNow));
  EXPECT_TRUE(cache.acceptOnce(b, kNow));
  EXPECT_FALSE(cache.acceptOnce(a, kNow));
  EXPECT_FALSE(cache.acceptOnce(b, kNow));
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(AuthFixture, FullCacheRefusesUntilPruningFreesRoom) {
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(cache.acceptOnce("n" + std::to_string(i), kNow));
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_EQ(verify(request("new", kNow)), "nonce replayed within drift window");
  EXPECT_FALSE(cache.acceptOnce("new", kNow));

  // 60 seconds later every entry is exactly at the window's edge: kept.
  now = kNow + 60;
  EXPECT_FALSE(cache.acceptOnce("new", now));
  // One second more and they are all older than the window: pruned.
  now = kNow + 61;
  EXPECT_EQ(verify(request("new", now)), "");
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(AuthFixture, PruningOnlyAboveHalf) {
  // 2048 stale entries stay: nothing is pruned at or below half.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(cache.acceptOnce("old" + std::to_string(i), kNow - 1000));
  EXPECT_FALSE(cache.acceptOnce("old7", kNow));  // a stale entry refuses only its own nonce
  EXPECT_TRUE(cache.acceptOnce("fresh", kNow));
  EXPECT_EQ(cache.size(), 2049u);

  // Now above half: the next admission drops every stale entry.
  EXPECT_TRUE(cache.acceptOnce("fresh2", kNow));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.acceptOnce("old7", kNow));
}

TEST_F(AuthFixture, PruningUsesTheClaimedTimestamp) {
  for (int i = 0; i < 2049; ++i) ASSERT_TRUE(cache.acceptOnce("n" + std::to_string(i), kNow + 100));
  // Entries claim a time in the future: none is older than the window.
  EXPECT_TRUE(cache.acceptOnce("x", kNow));
  EXPECT_EQ(cache.size(), 2050u);
}

TEST(NonceCache, ProcessWideInstanceUsesTheWallClock) {
  const Bytes secret = testSecret();
  auto p = makeAuthPayload(secret, "phone");
  ASSERT_TRUE(p);
  EXPECT_EQ(verifyAuth(secret, p->DeviceID, p->Nonce, p->Timestamp, p->HMAC), "");
  EXPECT_EQ(verifyAuth(secret, p->DeviceID, p->Nonce, p->Timestamp, p->HMAC),
            "nonce replayed within drift window");
}

}  // namespace
}  // namespace tarnwick
