/*
 * Stores byte strings in an arena backed by an in-memory file, reads them back through its
 * descriptor, and follows which pages are taken, freed and used again. One arena of eight pages
 * goes through the whole test, so each step relies on the regions the earlier ones left.
 */
#include "base/memfd_arena.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quippa {
namespace {

std::string readAt(int fd, int64_t off, size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(::pread(fd, s.data(), n, off), static_cast<ssize_t>(n));
  return s;
}

uint64_t heldBytes(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  // st_blocks counts units of 512 bytes actually held, so pages given back to the kernel lower it.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(MemfdArena, RegionsAreWholePagesReusedAndGivenBackToTheKernel) {
  const uint64_t page = MemfdArena::regionSize(1);
  MemfdArena arena(8 * page);
  EXPECT_EQ(arena.fd(), -1);
  std::vector<int64_t> offs;
  for (int i = 0; i < 4; ++i) {
    // With the tail this is page + 14 bytes, which takes two pages, so four regions fill all
    // eight.
    std::string a(page + 10, static_cast<char>('a' + i));
    offs.push_back(arena.store(a, "tail"));
    ASSERT_GE(offs.back(), 0);
    EXPECT_EQ(offs.back() % static_cast<int64_t>(page), 0);
    EXPECT_EQ(readAt(arena.fd(), offs.back(), a.size() + 4), a + "tail");
  }
  EXPECT_EQ(arena.used(), 8 * page);
  EXPECT_EQ(arena.store("x", ""), -1);  // full
  EXPECT_LE(heldBytes(arena.fd()), 8 * page);

  // Two neighbours given back make room for one region of both their sizes; their pages leave.
  arena.release(offs[1], page + 14);
  arena.release(offs[2], page + 14);
  EXPECT_EQ(arena.used(), 4 * page);
  EXPECT_LE(heldBytes(arena.fd()), 4 * page);
  // Together with "end" this is exactly four pages, which fit only if the two freed neighbours
  // have been joined.
  std::string big(4 * page - 3, 'z');
  int64_t off = arena.store(big, "end");
  EXPECT_EQ(off, offs[1]);
  EXPECT_EQ(readAt(arena.fd(), off, big.size() + 3), big + "end");
  // Untouched regions kept their bytes.
  EXPECT_EQ(readAt(arena.fd(), offs[0], 4), "aaaa");
  EXPECT_EQ(readAt(arena.fd(), offs[3], 4), "dddd");
  // The smallest free region that fits is taken.
  arena.release(offs[0], page + 14);
  arena.release(off, big.size() + 3);
  EXPECT_EQ(arena.store("small", ""), offs[0]);
}

}  // namespace
}  // namespace quippa
