/*
 * Pins percent decoding, path cleaning and path escaping with fixed inputs and exact outputs,
 * malformed escapes included.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

TEST(Url, PercentDecode) {
  std::string out;
  EXPECT_TRUE(percentDecode("/a%20b%2Fc%2fd+e", out));
  // A plus sign stays a plus, unlike in form decoding, where it means a blank.
  EXPECT_EQ(out, "/a b/c/d+e");
  EXPECT_TRUE(percentDecode("%00%ff", out));
  EXPECT_EQ(out, std::string("\0\xff", 2));
  // "%%41" fails because the second "%" stands where a hex digit must.
  for (const char* bad : {"%", "%2", "a%zz", "%g0", "%%41"})
    EXPECT_FALSE(percentDecode(bad, out)) << bad;
}

TEST(Url, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"//a", "/a"},
      {"/a//b/", "/a/b/"},
      {"/./a", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/../", "/"},
      {"*", "/*"},
      {"/.../", "/.../"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    // isCleanPath must accept just the paths cleanPath leaves alone: "/a//b/" becomes "/a/b/" and
    // is refused, while "/.../" stays and is accepted.
    EXPECT_EQ(isCleanPath(c.in), std::string_view(c.in) == c.want) << c.in;
    EXPECT_TRUE(isCleanPath(cleanPath(c.in))) << c.in;
  }
}

TEST(Url, EscapePath) {
  EXPECT_EQ(escapePath("/a b/~x$&+,:;=@-._/\xc3\xa9%?#\"<"),
            "/a%20b/~x$&+,:;=@-._/%C3%A9%25%3F%23%22%3C");
}

}  // namespace
}  // namespace quippa::http
