#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/lines.hpp"

namespace quippa {
namespace {

// What appendRest must give: the lines next() yields after the first `skip`, each with "\n".
struct Rest {
  std::string text;
  bool tooLong;
  bool operator==(const Rest&) const = default;
};

Rest byLines(LineReader& r, int skip) {
  std::string line;
  for (int i = 0; i < skip && r.next(line); ++i) {
  }
  Rest out{"", false};
  while (r.next(line)) out.text.append(line).push_back('\n');
  out.tooLong = r.tooLong();
  return out;
}

Rest whole(LineReader& r, int skip) {
  std::string line;
  for (int i = 0; i < skip && r.next(line); ++i) {
  }
  Rest out{"", false};
  r.appendRest(out.text);
  out.tooLong = r.tooLong();
  EXPECT_FALSE(r.next(line));
  return out;
}

// Random texts of "a", "\r" and "\n" (lines near the length limit among them), read both ways
// from memory and from a file, after 0 to 3 lines taken with next().
TEST(LineReaderRest, SameAsLineByLine) {
  std::mt19937 rng(11);
  char path[] = "/tmp/lines_rest_test.XXXXXX";
  int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  ::close(tmp);
  for (int round = 0; round < 150; ++round) {
    std::string text;
    size_t pieces = rng() % 12;
    for (size_t i = 0; i < pieces; ++i) {
      switch (rng() % 6) {
        case 0: text += "\r\n"; break;
        case 1: text += "\n"; break;
        case 2: text += "\r"; break;
        case 3: text.append(LineReader::kMaxLine - 2 + rng() % 5, 'x'); break;  // around the limit
        default: text.append(rng() % 40, 'a');
      }
    }
    int skip = static_cast<int>(rng() % 4);
    {
      LineReader a(text), b(text);
      ASSERT_EQ(whole(b, skip), byLines(a, skip)) << "round " << round;
    }
    int fd = ::open(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    int fa = ::open(path, O_RDONLY), fb = ::open(path, O_RDONLY);
    {
      // The whole-run reader stops at the first short read, as paste files are read.
      LineReader a(fa), b(fb, true);
      ASSERT_EQ(whole(b, skip), byLines(a, skip)) << "file, round " << round;
    }
    ::close(fa);
    ::close(fb);
  }
  ::unlink(path);

  // A read error (a directory) yields nothing either way.
  int dir = ::open("/tmp", O_RDONLY);
  LineReader d(dir);
  std::string out;
  d.appendRest(out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(d.failed());
  ::close(dir);
}

}  // namespace
}  // namespace quippa
