#include "http/ranges.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace quippa::http {

namespace {

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// A non-empty run of decimal digits, saturating at kHuge; false for anything else.
bool number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    out = out > (kHuge - digit) / 10 ? kHuge : out * 10 + digit;
  }
  return true;
}

RangeSet invalid() { return RangeSet{{}, Error{"invalid range"}, false}; }

// A header of many thousand ranges is still read to its end (it may be malformed further on), but
// past the most that can be served only the fact is kept.
void keep(RangeSet& out, ByteRange r) {
  if (out.ranges.size() > kMaxRangeParts) {
    out.tooMany = true;
    return;
  }
  out.ranges.push_back(r);
}

}  // namespace

RangeSet parseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!istartsWith(header, unit)) {
    return invalid();
  }
  std::string_view set = header.substr(unit.size());
  RangeSet out;
  bool any = false;
  while (true) {
    size_t comma = set.find(',');
    std::string_view one = trim(set.substr(0, comma));
    if (!one.empty()) {
      any = true;
      size_t dash = one.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = one.substr(0, dash), last = one.substr(dash + 1);
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // A suffix: the last `b` bytes.
        if (!number(last, b)) return invalid();
        if (b > 0 && size > 0) {
          uint64_t n = b < size ? b : size;
          keep(out, {size - n, n});
        }
      } else {
        if (!number(first, a)) return invalid();
        if (last.empty()) {
          b = kHuge;
        } else if (!number(last, b) || b < a) {
          return invalid();
        }
        if (a < size) {
          uint64_t end = b < size - 1 ? b : size - 1;
          keep(out, {a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!any) return invalid();
  if (out.ranges.empty()) {
    out.err = Error{"invalid range: failed to overlap"};
    out.noOverlap = true;
  }
  return out;
}

bool servableAsParts(const RangeSet& rs, uint64_t size) {
  if (rs.tooMany || rs.ranges.size() > kMaxRangeParts) return false;
  uint64_t total = 0;
  for (size_t i = 0; i < rs.ranges.size(); ++i) {
    const ByteRange& r = rs.ranges[i];
    if (i > 0 && r.start < rs.ranges[i - 1].start + rs.ranges[i - 1].length) return false;
    total += r.length;
    if (total > size) return false;
  }
  return true;
}

}  // namespace quippa::http
