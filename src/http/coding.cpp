/*
 * Turns an "Accept-Encoding" value into a weight per coding, picks a coding for a body from those
 * weights, and produces the coded bytes. Parsing splits the value at commas, weighs each member in
 * integer thousandths, and settles unnamed codings only after the last member. The choice works on
 * those weights and the body's size alone, so a parsed result can serve several choices. Encoding
 * hands the whole body to one compressor in a single call and reports failure as an empty string.
 * The only state kept between calls is a zstd context per thread.
 */
#include "http/coding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

#include "base/ascii.hpp"

namespace quippa::http {

namespace {

// The weight of identity when the header neither names nor excludes it: acceptable, below every
// coding the client names.
constexpr uint16_t kIdentityByDefault = 1;

// The levels by effort (cheap, thorough), as measured on paste pages: the cheap ones code a 64 KiB
// page in well under a millisecond.
struct Levels {
  int cheap;
  int thorough;
};
// Indexed by indexOf, so the rows must stay in the order of Coding: identity, br, zstd, gzip. The
// same holds for the limits below.
constexpr Levels kLevels[kCodings] = {{0, 0}, {2, 11}, {3, 19}, {1, 9}};
// What the cheap levels code in about a millisecond on paste pages, with room to spare.
constexpr size_t kInlineLimits[kCodings] = {0, 96u << 10, 384u << 10, 128u << 10};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A qvalue ("0", "0.5", "1.000") in thousandths; -1 when malformed.
int parseQ(std::string_view v) {
  // Negative results are free to mean malformed, since a valid weight lies between 0 and 1000.
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  // Five characters at most means no more than three decimals, so the scale below cannot run out
  // before the digits do.
  if (v[1] != '.' || v.size() > 5) return -1;
  // Each digit adds its place in thousandths: "0.25" gives 2 * 100 + 5 * 10 = 250.
  int frac = 0, scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  // Nothing above 1 is a weight: "1.000" passes, "1.001" does not.
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

// The weight a member's parameters give ("q=..." among them), 1000 without one; -1 when malformed.
int weightOf(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) return -1;
    if (iequals(trimmed(p.substr(0, eq)), "q")) q = parseQ(trimmed(p.substr(eq + 1)));
    // Returns at once, so that a later valid "q" cannot hide a malformed one.
    if (q < 0) return -1;
  }
  return q;
}

std::string gzipOf(std::string_view body, int level) {
  z_stream s{};
  // 31: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Sized for the worst case, so that one deflate call with Z_FINISH can take the whole body; any
  // result but Z_STREAM_END counts as failure.
  std::string out(deflateBound(&s, body.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  s.avail_in = static_cast<uInt>(body.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string brotliOf(std::string_view body, int quality) {
  size_t n = BrotliEncoderMaxCompressedSize(body.size());
  if (n == 0) return {};
  std::string out(n, '\0');
  // A window of 4 MiB at most, which every decoder takes; text mode for pages and pastes.
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const uint8_t*>(body.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  // The encoder was given the capacity in `n` and left the coded length there.
  out.resize(n);
  return out;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

std::string zstdOf(std::string_view body, int level) {
  // One context per thread, kept: making one costs more than coding a small page.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) return {};
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), body.data(), body.size(), level);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

}  // namespace

std::string_view tokenOf(Coding c) {
  switch (c) {
    case Coding::br: return "br";
    case Coding::zstd: return "zstd";
    case Coding::gzip: return "gzip";
    case Coding::identity: break;
  }
  return "";
}

std::string_view tagSuffixOf(Coding c) {
  switch (c) {
    case Coding::br: return "-br";
    case Coding::zstd: return "-zst";
    case Coding::gzip: return "-gz";
    case Coding::identity: break;
  }
  return "";
}

std::string_view siblingExtension(Coding c) {
  switch (c) {
    case Coding::br: return ".br";
    case Coding::zstd: return ".zst";
    case Coding::gzip: return ".gz";
    case Coding::identity: break;
  }
  return "";
}

Accepted Accepted::identityOnly() {
  Accepted a;
  a.q[indexOf(Coding::identity)] = kIdentityByDefault;
  return a;
}

bool Accepted::anyCoded() const {
  for (Coding c : kPreferred) {
    if (q[indexOf(c)] > 0) return true;
  }
  return false;
}

Accepted parseAcceptEncoding(std::string_view value) {
  // -1 marks a coding not named, which "*" may still decide; a named 0 is a refusal that "*" must
  // not override.
  int named[kCodings] = {-1, -1, -1, -1};
  int star = -1;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t semi = member.find(';');
    std::string_view token = trimmed(member.substr(0, semi));
    if (token.empty()) continue;
    int q = weightOf(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    if (q < 0) continue;
    if (token == "*") {
      star = q;
      continue;
    }
    for (size_t i = 0; i < kCodings; ++i) {
      Coding c = static_cast<Coding>(i);
      bool match = c == Coding::identity ? iequals(token, "identity")
                                         : iequals(token, tokenOf(c)) ||
                                               (c == Coding::gzip && iequals(token, "x-gzip"));
      if (match) named[i] = q;
    }
  }
  Accepted a;
  // Applied after the loop, so the place of "*" in the list does not matter. "gzip;q=0.5, *;q=0.2"
  // gives gzip 500, br and zstd 200, and identity 1: a positive "*" does not raise identity, while
  // "*;q=0" refuses it unless it is named.
  for (size_t i = 0; i < kCodings; ++i) {
    if (named[i] >= 0) a.q[i] = static_cast<uint16_t>(named[i]);
    else if (i == indexOf(Coding::identity)) a.q[i] = star == 0 ? 0 : kIdentityByDefault;
    else a.q[i] = static_cast<uint16_t>(star > 0 ? star : 0);
  }
  return a;
}

Coding choose(const Accepted& a, size_t size, const Preference& order, unsigned offered) {
  Coding best = Coding::identity;
  uint16_t bestQ = 0;
  for (Coding c : order) {
    uint16_t q = a.q[indexOf(c)];
    // Strictly greater, so that on equal weights the earlier coding in `order` stays, and a weight
    // of 0 is never picked.
    if ((offered >> indexOf(c) & 1) && q > bestQ) {
      best = c;
      bestQ = q;
    }
  }
  if (best == Coding::identity) return best;
  if (a.identityRefused()) return best;
  // On equal weights the coding wins over identity. "gzip;q=0.5, identity" weighs 500 against
  // 1000, so the body goes out as identity.
  if (size < kMinCoded || a.q[indexOf(Coding::identity)] > bestQ) return Coding::identity;
  return best;
}

std::string codedTag(std::string_view tag, Coding c) {
  std::string out(tag);
  // A tag that does not end in a quote, or is too short to hold two, comes back unchanged.
  if (c == Coding::identity || out.size() < 2 || out.back() != '"') return out;
  out.insert(out.size() - 1, tagSuffixOf(c));
  return out;
}

size_t inlineLimit(Coding c) { return kInlineLimits[indexOf(c)]; }

std::string encode(Coding c, std::string_view body, Effort effort) {
  const Levels& l = kLevels[indexOf(c)];
  int level = effort == Effort::cheap ? l.cheap : l.thorough;
  switch (c) {
    case Coding::br: return brotliOf(body, level);
    case Coding::zstd: return zstdOf(body, level);
    case Coding::gzip: return gzipOf(body, level);
    case Coding::identity: break;
  }
  return {};
}

}  // namespace quippa::http
