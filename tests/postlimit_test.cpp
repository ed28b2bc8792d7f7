#include "postlimit.hpp"

#include <gtest/gtest.h>

namespace quippa {
namespace {

using namespace std::chrono_literals;

http::IpAddress address(uint32_t n) {
  http::IpAddress a;
  a.bytes[10] = a.bytes[11] = 0xff;
  for (int i = 0; i < 4; ++i) a.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return a;
}

// A burst, then one post per 60/rate seconds; the wait told is whole seconds, rounded up, and a
// refused post takes nothing.
TEST(PostLimiter, BurstThenRate) {
  PostLimiter l(6, 3);  // one post per 10 s
  auto t0 = PostLimiter::Clock::time_point{} + 1000s;
  const auto a = address(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.take(a, t0), 0u) << i;
  EXPECT_EQ(l.take(a, t0), 10u);
  EXPECT_EQ(l.take(a, t0 + 2500ms), 8u);  // 7.5 s left, told as 8
  EXPECT_EQ(l.take(a, t0 + 9999ms), 1u);  // never 0 while refused
  EXPECT_EQ(l.take(a, t0 + 10s), 0u);
  EXPECT_EQ(l.take(a, t0 + 10s), 10u);
  // Idle long enough, the bucket fills to the burst and no further.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.take(a, t0 + 1h), 0u) << i;
  EXPECT_EQ(l.take(a, t0 + 1h), 10u);
  // Another client has its own bucket.
  EXPECT_EQ(l.take(address(2), t0 + 1h), 0u);
}

TEST(PostLimiter, BurstDefaultsToRateAndSlowRatesWaitWholeMinutes) {
  PostLimiter l(2, 0);
  auto t0 = PostLimiter::Clock::time_point{} + 1000s;
  EXPECT_EQ(l.take(address(1), t0), 0u);
  EXPECT_EQ(l.take(address(1), t0), 0u);
  EXPECT_EQ(l.take(address(1), t0), 30u);
  PostLimiter once(1, 1);
  EXPECT_EQ(once.take(address(1), t0), 0u);
  EXPECT_EQ(once.take(address(1), t0), 60u);
}

// 100,000 clients pass through a table of 65,536: it never grows beyond, and the clients dropped
// are those idle longest, so one that keeps posting keeps its limit.
TEST(PostLimiter, TableIsBoundedDroppingTheLongestIdle) {
  PostLimiter l(1, 1);
  auto t = PostLimiter::Clock::time_point{} + 1000s;
  const auto busy = address(0xffffffff);
  ASSERT_EQ(l.take(busy, t), 0u);
  for (uint32_t i = 0; i < 100000; ++i) {
    t += 1us;
    EXPECT_EQ(l.take(address(i), t), 0u);
    if (i % 1000 == 0) EXPECT_NE(l.take(busy, t), 0u) << i;
    ASSERT_LE(l.clients(), PostLimiter::kMaxClients);
  }
  EXPECT_EQ(l.clients(), PostLimiter::kMaxClients);
  EXPECT_NE(l.take(busy, t), 0u);            // kept: it was never the longest idle
  EXPECT_NE(l.take(address(99999), t), 0u);  // recent: still limited
  EXPECT_EQ(l.take(address(0), t), 0u);      // dropped long ago: a fresh bucket
}

}  // namespace
}  // namespace quippa
