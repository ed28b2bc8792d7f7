/*
 * Checks file opening, descriptor ownership and the read and write loops against real files, pipes
 * and a directory. Each test gets its own scratch directory from the fixture, which removes it
 * with its contents afterwards.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quippa {
namespace {

class FdTest : public ::testing::Test {
 protected:
  FdTest() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/fd_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~FdTest() override { std::filesystem::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

// F_GETFD fails on a closed number; the answer holds only until another open reuses that number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(FdTest, OpenFileErrorsNameThePathAndLeaveTheCode) {
  struct Case {
    std::string path;
    int code;
    std::string reason;
  } cases[] = {
      {dir_ + "/missing", ENOENT, "no such file or directory"},
      // The system would stop at the NUL and open the directory instead.
      {dir_ + std::string("\0/x", 3), EINVAL, "invalid argument"},
      {put("plain", "x") + "/below", ENOTDIR, "not a directory"},
  };
  for (const Case& c : cases) {
    auto [fd, err] = openFile(c.path, O_RDONLY);
    // Read first, before another call can change errno.
    EXPECT_EQ(errno, c.code) << c.reason;
    EXPECT_EQ(err.text, "open " + c.path + ": " + c.reason);
    EXPECT_FALSE(fd);
  }
  auto [fd, err] = openFile(put("a", "x"), O_RDONLY);
  ASSERT_FALSE(err);
  // The flag is set although the caller asked for O_RDONLY alone.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FdTest, UniqueFdClosesWhatItHolds) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd fa(a), fb(b);
    fa = std::move(fb);  // closes a, holds b
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(fa.get(), b);
    EXPECT_FALSE(fb);
    UniqueFd moved(std::move(fa));
    EXPECT_EQ(moved.release(), b);
  }
  EXPECT_TRUE(isOpen(b));  // released, not closed
  ::close(b);
}

TEST_F(FdTest, ReadAllAndWriteAll) {
  // A regular file larger than the first buffer, into a reused buffer holding more than it.
  std::string big(100000, 'x');
  // Varied bytes make a block read to the wrong place show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  auto [fd, err] = openFile(put("big", big), O_RDONLY);
  ASSERT_FALSE(err);
  std::string buf(200000, '?');
  // Reading starts at offset 3: the first three bytes stay, `len` grows to 100003, and the buffer
  // keeps its 200000 bytes.
  size_t len = 3;
  EXPECT_EQ(readAll(fd.get(), buf, len), 0);
  EXPECT_EQ(len, 3 + big.size());
  EXPECT_EQ(buf.size(), 200000u);
  EXPECT_EQ(buf.substr(0, 3), "???");
  EXPECT_EQ(buf.substr(3, len - 3), big);

  // A pipe's short reads do not end it; writeAll fills it past its capacity while it is read.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string sent(1 << 20, 'p');
  // The writer needs its own thread: it blocks once the pipe is full, and its close is what lets
  // readAll see the end.
  std::thread writer([&] {
    EXPECT_EQ(writeAll(p[1], sent), 0);
    ::close(p[1]);
  });
  std::string got;
  size_t gotLen = 0;
  EXPECT_EQ(readAll(p[0], got, gotLen), 0);
  writer.join();
  ::close(p[0]);
  EXPECT_EQ(gotLen, sent.size());
  // Only the first `gotLen` bytes are data; the buffer may be longer.
  EXPECT_TRUE(std::string_view(got).substr(0, gotLen) == sent);

  EXPECT_EQ(writeAll(-1, "x"), EBADF);
  EXPECT_EQ(writeAll(-1, ""), 0);
  auto [dirFd, derr] = openFile(dir_, O_RDONLY);
  ASSERT_FALSE(derr);
  size_t dlen = 0;
  // A directory opens for reading but cannot be read, and the error comes back as the result.
  EXPECT_EQ(readAll(dirFd.get(), got, dlen), EISDIR);
}

}  // namespace
}  // namespace quippa
