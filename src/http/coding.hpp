// Content codings: which of them a request's "Accept-Encoding" takes (q-values, "identity" and
// "*"), and the coded bytes of a body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quippa::http {

// The codings the server sends, identity first; the others in the server's order of preference.
enum class Coding : uint8_t { identity, br, zstd, gzip };
inline constexpr size_t kCodings = 4;
// The coded ones, in the server's order of preference: for kept pages, the fewest bytes first.
inline constexpr Coding kPreferred[] = {Coding::br, Coding::zstd, Coding::gzip};
// For bodies coded on every request, the cheapest per byte saved first.
inline constexpr Coding kPreferredPerRequest[] = {Coding::zstd, Coding::br, Coding::gzip};
using Preference = Coding[3];

constexpr size_t indexOf(Coding c) { return static_cast<size_t>(c); }
// The coding's token as "Content-Encoding" names it ("" for identity).
std::string_view tokenOf(Coding c);
// What a validator of the coded form adds before its closing quote: "-br", "-zst", "-gz"; "" for
// identity. A strong tag names one representation, so each coding has its own.
std::string_view tagSuffixOf(Coding c);
// The file name extension of a precompressed sibling: ".br", ".zst", ".gz".
std::string_view siblingExtension(Coding c);

// Bodies shorter than this go out as identity, unless the client refuses identity.
inline constexpr size_t kMinCoded = 1024;

// What one "Accept-Encoding" value accepts: a weight (0 to 1000) per coding; `identity` the weight
// of identity, which a missing mention leaves acceptable.
struct Accepted {
  std::array<uint16_t, kCodings> q{};  // by indexOf; identity's entry as the header leaves it

  // Accepts nothing but identity: no header, an empty one, or a request that must get identity.
  static Accepted identityOnly();
  bool identityRefused() const { return q[indexOf(Coding::identity)] == 0; }
  bool anyCoded() const;
};

// Parses an "Accept-Encoding" field value by RFC 9110: codings with optional ";q=" weights, case
// blind, "x-gzip" as "gzip", "*" for every coding not named. A malformed member is skipped.
Accepted parseAcceptEncoding(std::string_view value);

// The coding to send a body of `size` bytes in: the accepted coding of highest weight, ties going
// by `order`; identity when it weighs more, when `size` is under kMinCoded (unless identity is
// refused), or when nothing else is accepted. `offered` limits the codings by bit (1 <<
// indexOf(c)).
Coding choose(const Accepted& a, size_t size, const Preference& order = kPreferred,
              unsigned offered = ~0u);

// The entity tag `tag` ("\"<hex>\"") of the identity bytes as the tag of their form in `c`: the
// coding's suffix before the closing quote.
std::string codedTag(std::string_view tag, Coding c);

// The largest body coded on an event loop at the cheap level within about a millisecond; larger
// ones are coded on a pool.
size_t inlineLimit(Coding c);

// The cheap and the thorough level of each coding: cheap fits a loop's budget on a page of a few
// hundred KiB, thorough is for work off the loops.
enum class Effort : uint8_t { cheap, thorough };

// `body` in coding `c` (not identity), at the level `effort` gives; empty on a failure of the
// coder, which the caller answers in identity.
std::string encode(Coding c, std::string_view body, Effort effort);

}  // namespace quippa::http
