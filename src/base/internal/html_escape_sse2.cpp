#ifdef __SSE2__
#include <emmintrin.h>

#include "base/internal/html_escape_kernels.hpp"

namespace quippa::internal {

namespace {

// Bit i set where byte i of the 16 in `v` is one of the five escaped bytes.
unsigned specialMask(__m128i v) {
  __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes the escaped form of the 16 bytes in `v` adds, as two 64-bit halves: 4 for "&", "\""
// and "'", 3 for "<" and ">".
__m128i growth(__m128i v) {
  __m128i four = _mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
  __m128i three =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  __m128i add =
      _mm_or_si128(_mm_and_si128(four, _mm_set1_epi8(4)), _mm_and_si128(three, _mm_set1_epi8(3)));
  return _mm_sad_epu8(add, _mm_setzero_si128());
}

}  // namespace

// Measured: bench/templ_bench.cpp (BM_Escape, BM_EscapeCode)
void htmlEscapeSse2(std::string& out, std::string_view s) {
  size_t i = 0;
  __m128i sum = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16) sum = _mm_add_epi64(sum, growth(load16(s.data() + i)));
  size_t grow = static_cast<size_t>(_mm_cvtsi128_si64(sum)) +
                static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  grow += escapeGrowth(s.data() + i, s.data() + s.size());
  if (grow == 0) {
    out.append(s);
    return;
  }

  size_t start = out.size();
  size_t size = start + s.size() + grow;
  const char* p = s.data();
  const char* end = p + s.size();
  out.resize(size + 16);
  char* o = out.data() + start;
  // Copies the 16 bytes at `from` when they lie within the input, else just the `n` needed.
  auto copyRun = [end](char* to, const char* from, size_t n) {
    if (from + 16 <= end) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), load16(from));
    } else {
      std::memcpy(to, from, n);
    }
  };
  for (; p + 16 <= end; p += 16) o = escapeBlock<16>(o, p, specialMask(load16(p)), copyRun);
  escapeBytes(o, p, end);
  out.resize(size);
}

}  // namespace quippa::internal
#endif
