/*
 * Pins the date formatter to known second counts first, then the parser to the spellings it must
 * accept and to strings it must answer with nullopt. Round trips tie the two together, and the
 * last test sends the cached current date through the same parser, so a parser fault can show up
 * there as well.
 */
#include "http/httpdate.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "http/wire.hpp"

namespace quippa::http {
namespace {

TEST(HttpDate, Format) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero and -1 lie on either side of the epoch: a negative count has to borrow from the day
  // before and give 23:59:59, not a negative time of day.
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // 2000 has a 29 February although it divides by 100, while 2100 has none, so there 28 February
  // is followed by 1 March.
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");
}

TEST(HttpDate, ThreeFormsReadAlike) {
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(s), 784111777) << s;
  }
  // Two-digit years need a pivot: 70 and 94 land in the 1900s, 00 in 2000.
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  EXPECT_EQ(parseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT"), 946684800);
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 23:59:59 GMT"), 951868799);
  // The last value is the final second of the year 9999, the largest that four year digits can
  // hold.
  for (int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{253402300799}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
}

TEST(HttpDate, UnreadableDates) {
  for (const char* s : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 30 Feb 1994 08:49:37 GMT",
           "Sun, 29 Feb 1900 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:37 GMT",
           "Sun, 06 Nov 1994 08:49:60 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun, 06 Nov 1994 08:49:37",
           "Sun, 06 Nov 1994",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov 6 08:49:37 1994",
           "1994-11-06T08:49:37Z",
           "784111777",
           "Sun, 06 Nov +994 08:49:37 GMT",
       }) {
    EXPECT_EQ(parseHttpDate(s), std::nullopt) << s;
  }
}

// The cached "Date" value reads back as the current second (the coarse clock may lag a little).
TEST(HttpDate, Now) {
  std::time_t before = std::time(nullptr);
  std::string_view now = httpDateNow();
  ASSERT_EQ(now.size(), 29u);
  EXPECT_TRUE(now.ends_with(" GMT"));
  std::optional<int64_t> t = parseHttpDate(now);
  ASSERT_TRUE(t.has_value()) << now;
  // The clock is read again for the upper bound, since the second may turn while the test runs.
  EXPECT_GE(*t, before - 2) << now;
  EXPECT_LE(*t, std::time(nullptr)) << now;
}

}  // namespace
}  // namespace quippa::http
