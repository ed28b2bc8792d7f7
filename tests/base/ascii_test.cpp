/*
 * Checks the ASCII helpers for comparing without case, trimming and reading hex digits, by tables
 * of cases and, for hexValue, over every byte value. None of them may depend on a locale or treat
 * a byte above 0x7F as a letter.
 */
#include "base/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

// "@" and "`" differ only in bit 0x20, as "A" and "a" do, so folding by that bit alone would
// wrongly make them equal.
TEST(Ascii, CaseOnlyForLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "ab", false},
      {"@[`{", "@[`{", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc4", "\xe4", false},
      {std::string("a\0b", 3), std::string("A\0c", 3), false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(toLower("MiXeD-09@[`{\xc4Z"), "mixed-09@[`{\xc4z");
  EXPECT_TRUE(istartsWith("Charset=utf-8", "charset="));
  EXPECT_FALSE(istartsWith("charset", "charset="));
}

// `cut` is a set of characters: with space and quote in it, trimRight takes both off the end of
// "\"key\" ".
TEST(Ascii, Trim) {
  struct Case {
    std::string_view in, cut, left, right, both;
  } cases[] = {
      {" \ta b\t ", kBlanks, "a b\t ", " \ta b", "a b"},
      {"", kBlanks, "", "", ""},
      {" \t \t", kBlanks, "", "", ""},
      {"\r\nx\r\n", kBlanks, "\r\nx\r\n", "\r\nx\r\n", "\r\nx\r\n"},
      {"\"key\" ", " \"", "key\" ", "\"key", "key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimLeft(c.in, c.cut), c.left) << c.in;
    EXPECT_EQ(trimRight(c.in, c.cut), c.right) << c.in;
    EXPECT_EQ(trim(c.in, c.cut), c.both) << c.in;
  }
}

TEST(Ascii, HexDigits) {
  // An int counts here, as a char could not reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) {
    std::string_view digits = "0123456789abcdef";
    size_t lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    int want = c != 0 && lower != std::string_view::npos ? static_cast<int>(lower) : -1;
    EXPECT_EQ(hexValue(static_cast<char>(c)), want) << c;
  }
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexValue(kHexDigits[v]), v);
    EXPECT_EQ(hexValue(kHexDigitsUpper[static_cast<size_t>(v)]), v);
    // hexValue takes either case, so only this tells the upper-case table from the lower-case one.
    EXPECT_FALSE(kHexDigitsUpper[static_cast<size_t>(v)] >= 'a');
  }
}

}  // namespace
}  // namespace quippa
