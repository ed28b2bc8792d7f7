#include "base/log.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace quippa::log {
namespace {

TEST(Log, RecordFormat) {
  std::string out;
  auto when = Clock::time_point(std::chrono::microseconds(1700000000123456LL));
  const std::regex stamp(R"(\[quippa\]: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.123456 )");

  formatRecord(out, "[quippa]: ", when, "hello");
  EXPECT_TRUE(std::regex_search(out, stamp)) << out;
  EXPECT_TRUE(out.ends_with(" hello\n")) << out;

  formatRecord(out, "[quippa]: ", when, "one newline\n");
  EXPECT_TRUE(out.ends_with(" one newline\n") && !out.ends_with("\n\n")) << out;

  formatRecord(out, "[quippa]: ", when, "");
  EXPECT_TRUE(out.ends_with(".123456 \n")) << out;

  formatRecord(out, "[quippa]: ", when, "two\n\n");
  EXPECT_TRUE(out.ends_with(" two\n\n")) << out;
}

TEST(Log, LocalTimeFollowsTz) {
  std::string out;
  auto when = Clock::time_point(std::chrono::seconds(0));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  formatRecord(out, "", when, "x");
  EXPECT_EQ(out, "1970/01/01 00:00:00.000000 x\n");
}

}  // namespace
}  // namespace quippa::log
