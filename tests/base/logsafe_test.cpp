#include "base/logsafe.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

TEST(LogSafe, EscapesControlBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text: a=b & c", "plain text: a=b & c"},
      {"tab\tkept", "tab\tkept"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n", "\\n"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},  // an escape's text written by the client stays distinguishable
      {"\x1b[31mred", "\\x1b[31mred"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
      {"del\x7f", "del\\x7f"},
      {"\x20~", " ~"},
      // C1 controls in their UTF-8 form, both ends of the range; their neighbours pass.
      {"\xc2\x80|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9f"},
      {"\xc2\x7f", "\xc2\\x7f"},
      {"\xc2\xa0 \xc3\xa9", "\xc2\xa0 \xc3\xa9"},
      {"end\xc2", "end\xc2"},
      {"\xc2\xc2\x85", "\xc2\\xc2\\x85"},
      // Bytes of 0x80 and above outside a C1 sequence, valid UTF-8 or not, pass unchanged.
      {"\x85\x9b\xff\xfe", "\x85\x9b\xff\xfe"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"[quippa]: x\n[quippa]: 2026/12/20 21:00:00.000000 Received",
       "[quippa]: x\\n[quippa]: 2026/12/20 21:00:00.000000 Received"},
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in;
}

TEST(LogSafe, AppendsAndNeverLeavesALineBreak) {
  std::string out = "kept ";
  appendLogSafe(out, "a\nb");
  EXPECT_EQ(out, "kept a\\nb");

  // Every byte value, alone and after a C2: the result holds no byte that a log reader or a
  // terminal would act on.
  for (int lead : {-1, 0xC2}) {
    for (int c = 0; c < 256; ++c) {
      std::string in;
      if (lead >= 0) in.push_back(static_cast<char>(lead));
      in.push_back(static_cast<char>(c));
      std::string s = logSafe(in);
      for (size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        EXPECT_FALSE((b < 0x20 && b != '\t') || b == 0x7f) << c;
        if (b == 0xC2 && i + 1 < s.size()) {
          auto n = static_cast<unsigned char>(s[i + 1]);
          EXPECT_FALSE(n >= 0x80 && n <= 0x9f) << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quippa
