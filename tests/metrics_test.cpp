// The request histogram's buckets and the route labels the HTTP layer carries back.
#include <gtest/gtest.h>

#include "metrics.hpp"

namespace quippa {
namespace {

// A bucket holds what does not pass its bound (le, "less or equal"); beyond the last, +Inf.
TEST(RequestDurations, EachGoesToTheFirstBucketItDoesNotPass) {
  struct Case {
    int64_t nanos;
    size_t bucket;
  } cases[] = {
      {-5, 0},
      {0, 0},
      {100'000, 0},
      {100'001, 1},
      {250'000, 1},
      {999'999, 3},
      {1'000'000, 3},
      {1'000'000'000, 12},
      {10'000'000'000, 15},
      {10'000'000'001, kDurationBuckets},
      {INT64_MAX, kDurationBuckets},
  };
  for (const Case& c : cases) EXPECT_EQ(durationBucket(c.nanos), c.bucket) << c.nanos;
  ASSERT_EQ(kDurationBuckets, 16u);
  EXPECT_EQ(kDurationBucketLabels[0], "0.0001");
  EXPECT_EQ(kDurationBucketLabels[12], "1");
  EXPECT_EQ(kDurationBucketLabels[15], "10");
}

TEST(RequestDurations, CountedByTheRouteTheLoopAnswered) {
  Metrics m(2);
  http::Answered a;
  a.loop = 1;
  a.routeLabel = labelOf(Route::raw);
  a.served = std::chrono::microseconds(300);
  a.bodyBytes = 42;
  m.countAnswer(a);
  a.routeLabel = http::kNoRouteLabel;  // the router's or the server's own answer
  a.served = std::chrono::seconds(11);
  a.bodyBytes = 0;
  m.countAnswer(a);
  const RouteCounters& raw = m.service.at(1).routes[static_cast<size_t>(Route::raw)];
  EXPECT_EQ(raw.durations[2].get(), 1u);
  EXPECT_EQ(raw.nanos.get(), 300'000u);
  EXPECT_EQ(raw.bytes.get(), 42u);
  EXPECT_EQ(
      m.service.at(1).routes[static_cast<size_t>(Route::other)].durations[kDurationBuckets].get(),
      1u);
  EXPECT_EQ(m.service.at(0).routes[static_cast<size_t>(Route::raw)].bytes.get(), 0u);
  EXPECT_EQ(kRouteLabels[static_cast<size_t>(Route::files)], "static");
}

}  // namespace
}  // namespace quippa
