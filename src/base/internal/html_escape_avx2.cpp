/*
 * Escapes text in two passes over the input: the first adds up how many bytes the entities need,
 * the second writes into a string already grown by that sum plus slack. Input with nothing to
 * escape is appended as it is after the first pass. In both passes whole 32-byte blocks take the
 * vector path and the shorter tail goes through the byte-wise helpers.
 */
#ifdef __x86_64__
#include <immintrin.h>

#include "base/internal/html_escape_kernels.hpp"

namespace quippa::internal {

namespace {

// Built for AVX2 function by function, so the rest of the program runs on processors without it.
#define QUIPPA_AVX2 __attribute__((target("avx2")))

QUIPPA_AVX2 __m256i load32(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QUIPPA_AVX2 unsigned specialMask32(__m256i v) {
  __m256i m = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'))),
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')),
                      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\'')))));
  return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

// The bytes the escaped form of the 32 bytes in `v` adds, as four 64-bit sums.
QUIPPA_AVX2 __m256i growth32(__m256i v) {
  __m256i four = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')),
                                 _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                 _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\''))));
  __m256i three = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')),
                                  _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
  // A match is 0xFF, so the AND leaves 4 or 3 in that byte: "&" turns into five bytes and adds 4,
  // "<" turns into four and adds 3. No byte is in both sets.
  __m256i add = _mm256_or_si256(_mm256_and_si256(four, _mm256_set1_epi8(4)),
                                _mm256_and_si256(three, _mm256_set1_epi8(3)));
  // Sums each group of eight bytes into its own 64-bit lane; a lane gets at most 8 * 4 = 32 per
  // block.
  return _mm256_sad_epu8(add, _mm256_setzero_si256());
}

}  // namespace

// Measured: bench/templ_bench.cpp (BM_Escape, BM_EscapeCode)
QUIPPA_AVX2 void htmlEscapeAvx2(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  __m256i sum = _mm256_setzero_si256();
  const char* q = p;
  for (; q + 32 <= end; q += 32) sum = _mm256_add_epi64(sum, growth32(load32(q)));
  // Folds the four lanes into two, which are then added as scalars together with the tail's
  // growth.
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  size_t grow = static_cast<size_t>(_mm_cvtsi128_si64(half)) +
                static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half))) +
                escapeGrowth(q, end);
  if (grow == 0) {
    out.append(s);
    return;
  }

  size_t start = out.size();
  size_t size = start + s.size() + grow;
  // The extra 32 bytes take the stores that run past the final text. This may move the buffer, so
  // `s` must not view `out`.
  out.resize(size + 32);
  char* o = out.data() + start;
  // Storing 32 bytes whatever `n` is avoids a variable-length copy; later output overwrites the
  // surplus. Near the end of the input such a load would read past it, so exactly `n` bytes are
  // copied.
  auto copyRun = [end](char* to, const char* from, size_t n) QUIPPA_AVX2 {
    if (from + 32 <= end) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), load32(from));
    } else {
      std::memcpy(to, from, n);
    }
  };
  for (; p + 32 <= end; p += 32) {
    __m256i v = load32(p);
    unsigned bits = specialMask32(v);
    if (bits == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
      o += 32;
      continue;
    }
    o = escapeBlock<32>(o, p, bits, copyRun);
  }
  escapeBytes(o, p, end);
  out.resize(size);
}

}  // namespace quippa::internal
#endif
