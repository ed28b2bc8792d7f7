/*
 * Checks the text form of a time, zone and monotonic reading included, first for fixed instants
 * with known answers and then for the current time against a pattern. Each test holds a ZoneGuard,
 * switches TZ through it before formatting, and has the process's zone put back when the guard
 * goes out of scope.
 */
#include "base/timetext.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

// Sets TZ for one test and puts the old value back afterwards.
class ZoneGuard {
 public:
  // An unset TZ and an empty one are different states, so had_ records which it was. The value is
  // copied because a later setenv may invalidate the pointer getenv returned.
  ZoneGuard() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
  }
  ~ZoneGuard() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void set(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

using std::chrono::nanoseconds;

TEST(TimeText, FixedInstantsInSeveralZones) {
  ZoneGuard guard;
  const std::time_t winter = 1797750414;  // 2026-12-20 07:06:54 UTC
  const std::time_t summer = 1782907200;  // 2026-07-01 12:00:00 UTC
  // POSIX zone strings count hours west of UTC as positive, so Etc/GMT-14 is fourteen hours ahead:
  // 07:06:54 becomes 21:06:54 +1400. The wall time's fraction loses its trailing zeros, while the
  // monotonic part keeps nine digits.
  struct Case {
    std::string tz;
    std::time_t secs;
    long nsec;
    nanoseconds mono;
    std::string want;
  } cases[] = {
      {"UTC", winter, 0, nanoseconds(1), "2026-12-20 07:06:54 +0000 UTC m=+0.000000001"},
      {"UTC", winter, 500000000, nanoseconds(3500000000),
       "2026-12-20 07:06:54.5 +0000 UTC m=+3.500000000"},
      {"Asia/Kolkata", winter, 1, nanoseconds(86400000000123),
       "2026-12-20 12:36:54.000000001 +0530 IST m=+86400.000000123"},
      {"America/St_Johns", winter, 123456789, nanoseconds(42),
       "2026-12-20 03:36:54.123456789 -0330 NST m=+0.000000042"},
      {"America/St_Johns", summer, 120000000, nanoseconds(1000000000),
       "2026-07-01 09:30:00.12 -0230 NDT m=+1.000000000"},
      {"Etc/GMT-14", winter, 0, nanoseconds(7), "2026-12-20 21:06:54 +1400 +14 m=+0.000000007"},
      {"<+0330>-3:30", winter, 0, nanoseconds(7), "2026-12-20 10:36:54 +0330 +0330 m=+0.000000007"},
      {"Europe/Dublin", winter, 0, nanoseconds(7), "2026-12-20 07:06:54 +0000 GMT m=+0.000000007"},
      {"America/Los_Angeles", 0, 0, nanoseconds(7), "1969-12-31 16:00:00 -0800 PST m=+0.000000007"},
  };
  for (auto& c : cases) {
    guard.set(c.tz);
    EXPECT_EQ(formatTimeText({c.secs, c.nsec}, c.mono), c.want) << c.tz;
  }
}

TEST(TimeText, NowMatchesThePatternAndTheMonotonicPartIsNeverZero) {
  ZoneGuard guard;
  // The last fraction digit must be 1 to 9, so .5 matches and .50 does not; a whole second has no
  // fraction at all.
  const std::regex pattern(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d{0,8}[1-9])? )"
      R"([+-]\d{4} ([A-Za-z]{3,5}|[+-]\d{2}(\d{2})?) m=\+(0|[1-9]\d*)\.\d{9})");
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/St_Johns", "Etc/GMT-14", "<+0330>-3:30"}) {
    guard.set(tz);
    std::string t = submissionTimeText();
    EXPECT_TRUE(std::regex_match(t, pattern)) << tz << ": " << t;
    EXPECT_FALSE(t.ends_with(" m=+0.000000000")) << t;
  }
  guard.set("Asia/Kolkata");
  EXPECT_NE(submissionTimeText().find(" +0530 IST m=+"), std::string::npos);
}

}  // namespace
}  // namespace quippa
