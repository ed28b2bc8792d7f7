#include "base/timetext.hpp"

#include <fmt/format.h>

namespace quippa {

namespace {

// Read during static initialisation, so before the server takes any request; one nanosecond is
// taken off so that the elapsed time is never zero.
const std::chrono::steady_clock::time_point processStart =
    std::chrono::steady_clock::now() - std::chrono::nanoseconds(1);

// "±hhmm" for an offset east of UTC in seconds.
void appendOffset(std::string& out, long offset) {
  char sign = offset < 0 ? '-' : '+';
  long minutes = (offset < 0 ? -offset : offset) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

}  // namespace

std::string formatTimeText(std::timespec wall, std::chrono::nanoseconds sinceStart) {
  std::tm tm{};
  localtime_r(&wall.tv_sec, &tm);
  std::string out;
  out.reserve(64);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (wall.tv_nsec != 0) {
    long frac = wall.tv_nsec;
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}d}", frac, digits);
  }
  out += ' ';
  appendOffset(out, tm.tm_gmtoff);
  out += ' ';
  if (tm.tm_zone && *tm.tm_zone) {
    out += tm.tm_zone;
  } else {
    appendOffset(out, tm.tm_gmtoff);
  }
  auto ns = sinceStart.count();
  fmt::format_to(std::back_inserter(out), " m=+{}.{:09d}", ns / 1000000000, ns % 1000000000);
  return out;
}

std::string submissionTimeText() {
  std::timespec wall{};
  std::timespec_get(&wall, TIME_UTC);
  auto mono = std::chrono::steady_clock::now() - processStart;
  return formatTimeText(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(mono));
}

}  // namespace quippa
