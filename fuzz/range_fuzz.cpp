// Feeds arbitrary bytes to the "Range" and HTTP date parsers. The first 8 bytes (when present) pick
// the representation size; every range returned must lie inside it, and every date read must
// format back to a date that reads as the same instant. Seeds are in fuzz/corpus/range; run with a
// scratch corpus first so new inputs land there: range_fuzz -max_total_time=60 NEW
// fuzz/corpus/range
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/httpdate.hpp"
#include "http/ranges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t repSize = 0;
  if (size >= 8) {
    std::memcpy(&repSize, data, 8);
    repSize >>= (repSize & 63);  // small sizes as often as huge ones
    data += 8;
    size -= 8;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);

  quippa::http::RangeSet rs = quippa::http::parseRange(text, repSize);
  if (!rs.err) {
    if (rs.ranges.empty()) std::abort();
    for (auto r : rs.ranges) {
      if (r.length == 0 || r.start >= repSize || r.length > repSize - r.start) std::abort();
    }
  } else if (!rs.ranges.empty() ||
             rs.noOverlap != (rs.err.text == "invalid range: failed to overlap")) {
    std::abort();
  }

  if (auto t = quippa::http::parseHttpDate(text)) {
    if (quippa::http::parseHttpDate(quippa::http::formatHttpDate(*t)) != t) std::abort();
  }
  return 0;
}
