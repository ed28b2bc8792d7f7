// The block-wise kernels behind htmlEscapeTo and the byte-wise pieces they share; callers use
// base/html_escape.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quippa::internal {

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
inline size_t escapeGrowth(const char* p, const char* end) {
  size_t grow = 0;
  for (; p < end; ++p) {
    std::string_view e = htmlEntity(static_cast<unsigned char>(*p));
    if (!e.empty()) grow += e.size() - 1;
  }
  return grow;
}

// Writes the escaped form of the bytes from `p` to `end` at `o`.
inline void escapeBytes(char* o, const char* p, const char* end) {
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

struct Entity {
  char text[8];  // the entity, padded so that it is stored in one move
  size_t size;
};

inline constexpr std::array<Entity, 256> entities = [] {
  std::array<Entity, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::string_view e = htmlEntity(static_cast<unsigned char>(c));
    for (size_t k = 0; k < e.size(); ++k) t[static_cast<size_t>(c)].text[k] = e[k];
    t[static_cast<size_t>(c)].size = e.size();
  }
  return t;
}();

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

#ifdef __SSE2__
// Escapes `s` onto `out` sixteen bytes at a time.
void htmlEscapeSse2(std::string& out, std::string_view s);
#endif

#ifdef __x86_64__
// Escapes `s` onto `out` thirty-two bytes at a time; only for processors where haveAvx2().
void htmlEscapeAvx2(std::string& out, std::string_view s);

inline bool haveAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace quippa::internal
