// "Range" headers read into byte ranges of a representation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quippa::http {

// `length` bytes from `start` of a representation; never empty, never past its end.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The most parts a multipart range reply carries; a longer set is answered with the whole file.
inline constexpr size_t kMaxRangeParts = 100;

// The outcome of reading a "Range" header. On a malformed header `err` is "invalid range"; when
// the header is well formed but no range overlaps the representation, `err` is
// "invalid range: failed to overlap" and `noOverlap` is set.
struct RangeSet {
  std::vector<ByteRange> ranges;
  Error err;
  bool noOverlap = false;
  bool tooMany =
      false;  // more than kMaxRangeParts ranges: only the first kMaxRangeParts + 1 are kept
};

// True when the ranges may be served as parts: at most kMaxRangeParts of them, each starting after
// the one before ends (no overlap, nothing out of order), adding up to no more than `size`.
bool servableAsParts(const RangeSet& rs, uint64_t size);

// Reads `header` ("bytes=0-99,200-,-50") for a representation of `size` bytes: ranges clipped to
// the end, in the order given, overlaps kept; ranges starting at or after the end (and suffixes of
// zero bytes) are left out. Numbers too large for 64 bits count as "beyond any end".
RangeSet parseRange(std::string_view header, uint64_t size);

}  // namespace quippa::http
