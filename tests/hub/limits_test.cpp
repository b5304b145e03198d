// The hub's in-memory limits: each table strangers fill stays within its
// cap however many keys they make up, forgets by expiry, and an attempt
// counted up front and given back on success leaves no trace.
#include <gtest/gtest.h>

#include <string>

#include "hub/limits.hpp"

namespace tarnwick::hub {
namespace {

using namespace std::chrono_literals;

TEST(HubLimits, ThrottleStaysWithinItsCapAndKeepsTheKeysThatWait) {
  Throttle throttle(1, 1s, 1h, 1min, /*cap=*/100);
  const auto start = Clock::now();
  // A victim's key, held back for an hour...
  for (int i = 0; i < 20; ++i) throttle.count("user:alice", start);
  ASSERT_TRUE(throttle.wait("user:alice", start));
  // ...then a flood of made-up keys, each forgotten after a minute.
  for (int i = 0; i < 10000; ++i) throttle.count("user:made-up-" + std::to_string(i), start + std::chrono::milliseconds(i));
  EXPECT_LE(throttle.size(), 100u);
  // The flood's keys expire first, so the victim's is still there.
  EXPECT_TRUE(throttle.wait("user:alice", start + 20s));
  // Two minutes on, the flood is forgotten at the next count.
  throttle.count("addr:198.51.100.1", start + 2min + 20s);
  EXPECT_EQ(throttle.size(), 2u);
}

TEST(HubLimits, AttemptGivenBackLeavesTheAllowanceWhole) {
  Throttle throttle(2, 1s, 1min, 1h);
  const auto now = Clock::now();
  for (int i = 0; i < 10; ++i) {
    throttle.count("addr:a", now);
    throttle.giveBack("addr:a");
  }
  EXPECT_FALSE(throttle.wait("addr:a", now));
  for (int i = 0; i < 3; ++i) throttle.count("addr:a", now);
  EXPECT_EQ(throttle.wait("addr:a", now), std::optional(1s));
}

TEST(HubLimits, PendingCodesAreCappedPerAddressAndInAllUntilTheyExpire) {
  PendingCodes pending(2, 3);
  const auto now = Clock::now();
  const auto expires = now + 10min;
  EXPECT_TRUE(pending.take("a", now, expires));
  EXPECT_TRUE(pending.take("a", now, expires));
  EXPECT_FALSE(pending.take("a", now, expires));
  EXPECT_TRUE(pending.take("b", now, expires));
  EXPECT_FALSE(pending.take("c", now, expires));
  EXPECT_TRUE(pending.take("a", expires, expires + 10min));
}

TEST(HubLimits, AddressKeysGroupIPv6BySlash64) {
  struct Case {
    const char* Address;
    const char* Key;
  };
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(addressKey(c.Address), c.Key) << c.Address;
}

}  // namespace
}  // namespace tarnwick::hub
