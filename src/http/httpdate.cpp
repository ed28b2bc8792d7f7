/*
 * Converts between seconds since the Unix epoch and HTTP date text with its own calendar
 * arithmetic, so the process's time zone plays no part. Writing splits the time into whole days
 * and a second of the day, and civilFromDays turns the days into a date. Reading tries three
 * layouts in turn, each with a fresh Scanner over the whole text, and the first to match through
 * the last character hands its numbers to compose. That checks the ranges before daysFromCivil
 * turns the date into days.
 */
#include "http/httpdate.hpp"

#include <array>
#include <cstdio>

namespace quippa::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at its end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps the final day of the
  // 400-year era, doe 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned m, int64_t y) {
  static constexpr unsigned n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : n[m - 1];
}

// A cursor over the text being read; every step fails cleanly at the end.
struct Scanner {
  std::string_view s;

  bool lit(std::string_view t) {
    if (!s.starts_with(t)) return false;
    s.remove_prefix(t.size());
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(size_t n, unsigned& out) {
    if (s.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, unsigned& index) {
    for (unsigned i = 0; i < N; ++i) {
      if (lit(names[i])) {
        index = i;
        return true;
      }
    }
    return false;
  }
  // A failure midway leaves the earlier fields consumed, so another layout can't be tried on the
  // same Scanner.
  bool time(unsigned& h, unsigned& mi, unsigned& sec) {
    return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, sec);
  }
};

std::optional<int64_t> compose(int64_t y, unsigned mon, unsigned d, unsigned h, unsigned mi,
                               unsigned sec) {
  // `mon` must already be 1 to 12, because daysIn indexes its table with it; the callers add 1 to
  // the name's index. Second 60 is refused.
  if (d < 1 || d > daysIn(mon, y) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return daysFromCivil(y, mon, d) * 86400 + h * 3600 + mi * 60 + sec;
}

}  // namespace

std::string formatHttpDate(int64_t t) {
  // Rounds down, not toward zero, so that secs stays within 0 to 86399: t = -1 gives day -1 and
  // second 86399, which is 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Before 1970 `days % 7` can be as low as -6; adding 11 (4 + 7) keeps the sum positive without
  // changing the weekday.
  unsigned wday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT",
                        kDays[wday].data(), d, kMonths[m - 1].data(), static_cast<long long>(y),
                        static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                        static_cast<unsigned>(secs % 60));
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  unsigned wd, mon, d, y, h, mi, sec;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Scanner s{text};
    if (s.name(kDays, wd) && s.lit(", ") && s.digits(2, d) && s.lit(" ") && s.name(kMonths, mon) &&
        s.lit(" ") && s.digits(4, y) && s.lit(" ") && s.time(h, mi, sec) && s.lit(" GMT") &&
        s.s.empty()) {
      return compose(y, mon + 1, d, h, mi, sec);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Scanner s{text};
    if (s.name(kLongDays, wd) && s.lit(", ") && s.digits(2, d) && s.lit("-") &&
        s.name(kMonths, mon) && s.lit("-") && s.digits(2, y) && s.lit(" ") && s.time(h, mi, sec) &&
        s.lit(" GMT") && s.s.empty()) {
      return compose(y < 69 ? 2000 + y : 1900 + y, mon + 1, d, h, mi, sec);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    Scanner s{text};
    // A second blank stands in for the tens digit of a day below 10, after which exactly one digit
    // is read.
    if (s.name(kDays, wd) && s.lit(" ") && s.name(kMonths, mon) && s.lit(" ") &&
        (s.lit(" ") ? s.digits(1, d) : s.digits(2, d)) && s.lit(" ") && s.time(h, mi, sec) &&
        s.lit(" ") && s.digits(4, y) && s.s.empty()) {
      return compose(y, mon + 1, d, h, mi, sec);
    }
  }
  return std::nullopt;
}

}  // namespace quippa::http
