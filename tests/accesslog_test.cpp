/*
 * Pins down the text the access log writes: an escaped field, the bracketed local time, a whole
 * line, and the host taken out of a peer address. The append functions add to a string the caller
 * holds, so a test begins with an empty one or clears it between lines. Local time follows the
 * process's TZ, which has to be set and then read by tzset() before a time is formatted.
 */
#include "accesslog.hpp"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace quippa {
namespace {

// The input with a NUL gives its length, 11, because a view made from the bare literal would end
// at the NUL.
TEST(AccessLog, EscapesAsNginxDoes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"GET /a?b=c HTTP/1.1", "GET /a?b=c HTTP/1.1"},
      {"\"quoted\" \\back", "\\x22quoted\\x22 \\x5Cback"},
      {std::string_view("a\0b\r\n\t\x1b[31m", 11), "a\\x00b\\x0D\\x0A\\x09\\x1B[31m"},
      {"\x7f\xc3\xa9\xff", "\\x7F\\xC3\\xA9\\xFF"},
      {"~ !#$%&'()*+,-./:;<=>?@[]^_`{|}", "~ !#$%&'()*+,-./:;<=>?@[]^_`{|}"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendLogEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Local time with the zone's offset, either side of UTC, and English months whatever the locale.
TEST(AccessLog, TimeIsLocalWithItsOffset) {
  // 1700000000 is 22:13:20 UTC on 14 November, so +0530 carries it into the 15th at 03:43:20.
  struct Case {
    const char* tz;
    std::time_t secs;
    std::string_view want;
  } cases[] = {
      {"UTC", 0, "[01/Jan/1970:00:00:00 +0000]"},
      {"Asia/Kolkata", 1700000000, "[15/Nov/2023:03:43:20 +0530]"},
      {"America/St_Johns", 1700000000, "[14/Nov/2023:18:43:20 -0330]"},
      {"Europe/Berlin", 1690000000, "[22/Jul/2023:06:26:40 +0200]"},
  };
  const char* before = ::getenv("TZ");
  // Copied, since the setenv calls below may invalidate what getenv returned.
  std::string saved = before ? before : "";
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::string out;
    appendAccessTime(out, c.secs);
    EXPECT_EQ(out, c.want) << c.tz;
  }
  if (before) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(AccessLog, LineIsCombinedThenIdAndTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AccessFields f;
  f.client = "203.0.113.7";
  f.when = 1700000000;
  f.requestLine = "POST / HTTP/1.1";
  f.status = 200;
  f.bodyBytes = 35;
  f.userAgent = "curl/8.5.0";
  f.id = "9f86d081884c7d65";
  // 4567 microseconds appear as rt=0.004: cut to whole milliseconds, not rounded to 0.005.
  f.elapsed = std::chrono::microseconds(4567);
  std::string out;
  appendAccessLine(out, f);
  EXPECT_EQ(out,
            "203.0.113.7 - - [14/Nov/2023:22:13:20 +0000] \"POST / HTTP/1.1\" 200 35 \"-\" "
            "\"curl/8.5.0\" "
            "id=9f86d081884c7d65 rt=0.004\n");

  // An empty request line stays empty, as nginx writes a connection that sent none; a hostile
  // agent cannot end its quotes or the line.
  AccessFields g;
  g.client = "::1";
  g.when = 1700000000;
  g.status = 408;
  g.referer = "http://x/";
  g.userAgent = "a\" 200 0 \"\n127.0.0.1 - -";
  g.elapsed = std::chrono::milliseconds(61234);
  out.clear();
  appendAccessLine(out, g);
  EXPECT_EQ(out,
            "::1 - - [14/Nov/2023:22:13:20 +0000] \"\" 408 0 \"http://x/\" "
            "\"a\\x22 200 0 \\x22\\x0A127.0.0.1 - -\" id=- rt=61.234\n");
}

// Brackets go with or without a port; a bare IPv6 address keeps its last group, which is no port.
TEST(AccessLog, HostOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:5000", "::1"},    {"[2001:db8::7]", "2001:db8::7"},
      {"2001:db8::7", "2001:db8::7"},  {"10.0.0.9", "10.0.0.9"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quippa
