/*
 * Checks how a coding is picked from the weights in Accept-Encoding, the size of the body and the
 * codings on offer, and how the pick is marked in the entity tag.
 */
#include "http/coding.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

// At equal weights br goes before zstd. Bodies under 1024 bytes stay plain, unless identity is
// refused: then even 10 bytes are sent as gzip.
TEST(Coding, ChoosesByWeightThenPreference) {
  struct Case {
    const char* header;
    size_t size;
    Coding want;
  } cases[] = {
      {"", 4096, Coding::identity},
      {"gzip, deflate, br, zstd", 4096, Coding::br},
      {"gzip, deflate, br, zstd", 1023, Coding::identity},
      {"gzip, deflate, br, zstd", 1024, Coding::br},
      {"gzip;q=0.9, zstd;q=0.8", 4096, Coding::gzip},
      {"br;q=0, *", 4096, Coding::zstd},
      {"*;q=0", 4096, Coding::identity},
      {"identity;q=0, gzip;q=0.1", 10, Coding::gzip},
      {"identity;q=0.9, gzip;q=0.5", 4096, Coding::identity},
      {"gzip;q=1.0001, zstd", 4096, Coding::zstd},
      {"gzip;q=0.", 4096, Coding::identity},
      {" GZip ; Q = 0.5 ,", 4096, Coding::gzip},
      {"x-gzip;q=0.3", 4096, Coding::gzip},
      {"compress, deflate", 4096, Coding::identity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(parseAcceptEncoding(c.header), c.size), c.want) << c.header << " " << c.size;
  }
  // Offered codings limit the choice; per request, zstd comes first.
  Accepted all = parseAcceptEncoding("br, zstd, gzip");
  // The last argument is a bit set with one bit per coding at indexOf; only gzip's is set, so br
  // and zstd drop out.
  EXPECT_EQ(choose(all, 4096, kPreferred, 1u << indexOf(Coding::gzip)), Coding::gzip);
  EXPECT_EQ(choose(all, 4096, kPreferredPerRequest), Coding::zstd);
  EXPECT_EQ(choose(Accepted::identityOnly(), 1 << 20), Coding::identity);
}

TEST(Coding, TagsGetTheCodingsSuffix) {
  EXPECT_EQ(codedTag("\"abc\"", Coding::zstd), "\"abc-zst\"");
  EXPECT_EQ(codedTag("\"abc\"", Coding::br), "\"abc-br\"");
  EXPECT_EQ(codedTag("\"abc\"", Coding::gzip), "\"abc-gz\"");
  EXPECT_EQ(codedTag("\"abc\"", Coding::identity), "\"abc\"");
}

}  // namespace
}  // namespace quippa::http
