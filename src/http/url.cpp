#include "http/url.hpp"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace quippa::http {

namespace {

constexpr std::array<bool, 256> pathSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : std::string_view("-._~$&+,/:;=@")) t[c] = true;
  return t;
}();

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last segment
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  bool trailing = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

void escapePathTo(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (unsigned char c : path) n += pathSafe[c] ? 1 : 3;
  size_t at = out.size();
  out.resize(at + n);
  char* o = out.data() + at;
  for (unsigned char c : path) {
    if (pathSafe[c]) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '%';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 15];
    }
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  escapePathTo(out, path);
  return out;
}

namespace {

// The entity for each byte that HTML text escaping replaces; empty for the bytes that stay.
constexpr std::string_view htmlEntity(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// The bytes that escaping the bytes from `p` to `end` adds.
size_t escapeGrowth(const char* p, const char* end) {
  size_t grow = 0;
  for (; p < end; ++p) {
    std::string_view e = htmlEntity(static_cast<unsigned char>(*p));
    if (!e.empty()) grow += e.size() - 1;
  }
  return grow;
}

// Writes the escaped form of the bytes from `p` to `end` at `o`.
void escapeBytes(char* o, const char* p, const char* end) {
  for (; p < end; ++p) {
    std::string_view e = htmlEntity(static_cast<unsigned char>(*p));
    if (e.empty()) {
      *o++ = *p;
    } else {
      std::memcpy(o, e.data(), e.size());
      o += e.size();
    }
  }
}

#ifdef __SSE2__
struct Entity {
  char text[8];  // the entity, padded so that it is stored in one move
  size_t size;
};

constexpr std::array<Entity, 256> entities = [] {
  std::array<Entity, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::string_view e = htmlEntity(static_cast<unsigned char>(c));
    for (size_t k = 0; k < e.size(); ++k) t[static_cast<size_t>(c)].text[k] = e[k];
    t[static_cast<size_t>(c)].size = e.size();
  }
  return t;
}();

// Bit i set where byte i of the 16 at `p` is one of the five escaped bytes.
unsigned specialMask(__m128i v) {
  __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Writes the escaped form of the `Width` bytes at `p`, of which `bits` marks the ones to escape, at
// `o` and returns the end of what it wrote; `copyRun(to, from, n)` copies n plain bytes and may
// write up to `Width` bytes past `to`, as the 8-byte entity stores may write up to 8.
template <unsigned Width, class CopyRun>
inline __attribute__((always_inline)) char* escapeBlock(char* o, const char* p, unsigned bits,
                                                        const CopyRun& copyRun) {
  unsigned at = 0;
  for (; bits != 0; bits &= bits - 1) {
    unsigned hit = static_cast<unsigned>(__builtin_ctz(bits));
    copyRun(o, p + at, hit - at);
    o += hit - at;
    const Entity& e = entities[static_cast<unsigned char>(p[hit])];
    std::memcpy(o, e.text, 8);
    o += e.size;
    at = hit + 1;
  }
  copyRun(o, p + at, Width - at);
  return o + (Width - at);
}

// The bytes the escaped form of the 16 bytes in `v` adds, as two 64-bit halves: 4 for "&", "\""
// and "'", 3 for "<" and ">".
__m128i growth(__m128i v) {
  __m128i four = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
  __m128i three = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  __m128i add = _mm_or_si128(_mm_and_si128(four, _mm_set1_epi8(4)), _mm_and_si128(three, _mm_set1_epi8(3)));
  return _mm_sad_epu8(add, _mm_setzero_si128());
}
#endif

#ifdef __x86_64__
// The same escaper as below, thirty-two bytes at a time, for processors with AVX2.
#define QUIPPA_AVX2 __attribute__((target("avx2")))

QUIPPA_AVX2 __m256i load32(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

QUIPPA_AVX2 unsigned specialMask32(__m256i v) {
  __m256i m = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'))),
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
  __m256i three = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
  __m256i add = _mm256_or_si256(_mm256_and_si256(four, _mm256_set1_epi8(4)), _mm256_and_si256(three, _mm256_set1_epi8(3)));
  return _mm256_sad_epu8(add, _mm256_setzero_si256());
}

// Escapes `s` onto `out` as htmlEscapePortableTo does.
QUIPPA_AVX2 void htmlEscapeAvx2(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  __m256i sum = _mm256_setzero_si256();
  const char* q = p;
  for (; q + 32 <= end; q += 32) sum = _mm256_add_epi64(sum, growth32(load32(q)));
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
  out.resize(size + 32);
  char* o = out.data() + start;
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

bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

// Pastes are mostly code, full of "<", ">" and quotes, and are escaped on every view: the output
// is sized in a first pass, then filled sixteen bytes at a time where SSE2 is there (thirty-two
// where AVX2 is), with block-wide and 8-byte stores that may run into slack past the end, which is
// cut off afterwards.
void htmlEscapeTo(std::string& out, std::string_view s) {
#ifdef __x86_64__
  if (haveAvx2()) {
    htmlEscapeAvx2(out, s);
    return;
  }
#endif
  htmlEscapePortableTo(out, s);
}

void htmlEscapePortableTo(std::string& out, std::string_view s) {
  size_t grow = 0;
  size_t i = 0;
#ifdef __SSE2__
  __m128i sum = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16) sum = _mm_add_epi64(sum, growth(load16(s.data() + i)));
  grow = static_cast<size_t>(_mm_cvtsi128_si64(sum)) + static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
#endif
  grow += escapeGrowth(s.data() + i, s.data() + s.size());
  if (grow == 0) {
    out.append(s);
    return;
  }

  size_t start = out.size();
  size_t size = start + s.size() + grow;
  const char* p = s.data();
  const char* end = p + s.size();
#ifdef __SSE2__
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
#else
  out.resize(size);
  char* o = out.data() + start;
#endif
  escapeBytes(o, p, end);
  out.resize(size);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  htmlEscapeTo(out, s);
  return out;
}

}  // namespace quippa::http
