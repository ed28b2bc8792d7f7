#include "base/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quippa {
namespace {

std::vector<std::string> allLines(std::string_view data, bool* tooLong = nullptr) {
  LineReader r(data);
  std::vector<std::string> out;
  std::string line;
  while (r.next(line)) out.push_back(line);
  if (tooLong) *tooLong = r.tooLong();
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineReader, LineEndsAndLastLine) {
  struct Case {
    std::string in;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // only one "\r" goes
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (auto& c : cases) EXPECT_EQ(allLines(c.in), c.want) << "input: " << c.in;
}

TEST(LineReader, LengthLimit) {
  std::string max(LineReader::kMaxLine, 'a');
  bool tooLong = false;
  // 65,535 bytes before "\n" is the longest line.
  EXPECT_EQ(allLines("x\n" + max + "\ny\n", &tooLong), (Lines{"x", max, "y"}));
  EXPECT_FALSE(tooLong);
  // One more byte ends the reading before that line.
  EXPECT_EQ(allLines("x\n" + max + "a\ny\n", &tooLong), (Lines{"x"}));
  EXPECT_TRUE(tooLong);
  // "\r" counts against the limit: 65,534 bytes of text before "\r\n".
  std::string crMax(LineReader::kMaxLine - 1, 'b');
  EXPECT_EQ(allLines(crMax + "\r\n"), (Lines{crMax}));
  EXPECT_EQ(allLines(crMax + "b\r\n"), (Lines{}));
  // A last line without "\n" may hold 65,535 bytes too.
  EXPECT_EQ(allLines("x\n" + max), (Lines{"x", max}));
  EXPECT_EQ(allLines("x\n" + max + "a"), (Lines{"x"}));
}

TEST(LineReader, ReadsFilesAcrossBufferBoundaries) {
  char path[] = "/tmp/quippa-lines-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data;
  Lines want;
  for (int i = 0; i < 5000; ++i) {
    std::string l(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    want.push_back(l);
    data += l + (i % 3 ? "\n" : "\r\n");
  }
  std::string big(LineReader::kMaxLine, 'z');
  want.push_back(big);
  data += big;  // last line at the limit, no "\n"
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Reading up to a read that returns nothing, and up to the first short read (a regular file's
  // end), give the same lines.
  for (bool shortReadEnds : {false, true}) {
    ::lseek(fd, 0, SEEK_SET);
    LineReader r(fd, shortReadEnds);
    Lines got;
    std::string line;
    while (r.next(line)) got.push_back(line);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(got, want) << "shortReadEnds " << shortReadEnds;
  }
  ::close(fd);
  ::unlink(path);
}

TEST(LineReader, ReadErrorStops) {
  int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY);  // reading a directory fails
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  std::string line;
  EXPECT_FALSE(r.next(line));
  EXPECT_TRUE(r.failed());
  ::close(fd);
}

}  // namespace
}  // namespace quippa
