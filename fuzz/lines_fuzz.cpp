// Any bytes, read line by line and with appendRest after the same number of next() calls: both
// must give the same text and stop the same way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int skip = data[0] % 4;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  quippa::LineReader a(text), b(text);
  std::string line, byLines, whole;
  for (int i = 0; i < skip; ++i) {
    bool x = a.next(line), y = b.next(line);
    if (x != y) std::abort();
  }
  while (a.next(line)) byLines.append(line).push_back('\n');
  b.appendRest(whole);
  if (whole != byLines || a.tooLong() != b.tooLong() || b.next(line)) std::abort();
  return 0;
}
