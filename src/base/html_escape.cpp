#include "base/html_escape.hpp"

#include "base/internal/html_escape_kernels.hpp"

namespace quippa {

// Pastes are mostly code, full of "<", ">" and quotes, and are escaped on every view: the output
// is sized in a first pass, then filled sixteen bytes at a time where SSE2 is there (thirty-two
// where AVX2 is), with block-wide and 8-byte stores that may run into slack past the end, which is
// cut off afterwards.
void htmlEscapeTo(std::string& out, std::string_view s) {
#ifdef __x86_64__
  if (internal::haveAvx2()) {
    internal::htmlEscapeAvx2(out, s);
    return;
  }
#endif
  htmlEscapePortableTo(out, s);
}

void htmlEscapePortableTo(std::string& out, std::string_view s) {
#ifdef __SSE2__
  internal::htmlEscapeSse2(out, s);
#else
  size_t grow = internal::escapeGrowth(s.data(), s.data() + s.size());
  if (grow == 0) {
    out.append(s);
    return;
  }
  size_t start = out.size();
  out.resize(start + s.size() + grow);
  internal::escapeBytes(out.data() + start, s.data(), s.data() + s.size());
#endif
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  htmlEscapeTo(out, s);
  return out;
}

}  // namespace quippa
