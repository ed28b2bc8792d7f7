#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/html_escape.hpp"

namespace quippa {
namespace {

std::string reference(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The block-wise escapers against the byte-by-byte rule, at every length around the 16- and
// 32-byte blocks, with escaped bytes at every position and the output appended to what it held.
TEST(HtmlEscape, MatchesTheByteRuleAtEveryLengthAndOffset) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(htmlEscape(all), reference(all));
  EXPECT_EQ(htmlEscape(""), "");
  EXPECT_EQ(htmlEscape("plain text, nothing to do"), "plain text, nothing to do");
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");

  const std::string alphabet = std::string("&<>\"'ab\0\xff", 9);
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 80; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::string in;
      for (size_t i = 0; i < len; ++i)
        in.push_back(alphabet[rng() % (round % 2 ? 3 : alphabet.size())]);
      // Both escapers: the one this processor runs and the one for processors without AVX2.
      for (auto escape : {htmlEscapeTo, htmlEscapePortableTo}) {
        std::string out = "prefix";
        escape(out, in);
        ASSERT_EQ(out, "prefix" + reference(in)) << "length " << len;
      }
    }
  }
}

}  // namespace
}  // namespace quippa
