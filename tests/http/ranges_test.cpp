/*
 * Checks how a Range header is turned into start and length pairs for a file of given size, and
 * which of the results may be answered in parts. Parsing has three outcomes kept apart here:
 * usable ranges, a malformed header, and a well-formed one that touches no byte of the file. The
 * later tests add the cap on the number of ranges and the conditions servableAsParts sets on a
 * parsed set.
 */
#include "http/ranges.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // start, length

// Turns the ranges into plain pairs, which compare with == and can be printed by the test library.
Ranges flat(const RangeSet& rs) {
  Ranges out;
  for (auto r : rs.ranges) out.emplace_back(r.start, r.length);
  return out;
}

TEST(Range, Satisfiable) {
  struct Case {
    const char* header;
    uint64_t size;
    Ranges want;
  };
  // Both ends are inclusive, so 0-9 is 10 bytes. A suffix counts from the end: -5 of 100 starts at
  // 95. An end past the file is cut, 95-200 giving 5 bytes, and numbers too large for 64 bits act
  // as very large ones instead of failing.
  const Case cases[] = {
      {"bytes=0-9", 100, {{0, 10}}},
      {"bytes=90-", 100, {{90, 10}}},
      {"bytes=-5", 100, {{95, 5}}},
      {"bytes=-500", 100, {{0, 100}}},
      {"bytes=95-200", 100, {{95, 5}}},
      {"bytes=0-0,99-99", 100, {{0, 1}, {99, 1}}},
      {"bytes=10-19,0-29", 100, {{10, 10}, {0, 30}}},  // overlaps kept, order kept
      {"bytes=0-1,200-300", 100, {{0, 2}}},            // the range past the end is dropped
      {"bytes=0-1,-0", 100, {{0, 2}}},                 // so is an empty suffix
      {"BYTES=0-1", 100, {{0, 2}}},
      {"bytes= 0-1 ,\t2-3 ,", 100, {{0, 2}, {2, 2}}},
      {"bytes=,,5-5", 100, {{5, 1}}},
      {"bytes=0-99999999999999999999999", 100, {{0, 100}}},
      {"bytes=-99999999999999999999999", 100, {{0, 100}}},
      {"bytes=0-", 1, {{0, 1}}},
  };
  for (const Case& c : cases) {
    RangeSet rs = parseRange(c.header, c.size);
    EXPECT_FALSE(rs.err) << c.header << ": " << rs.err.text;
    EXPECT_EQ(flat(rs), c.want) << c.header;
  }
}

TEST(Range, Malformed) {
  for (const char* h :
       {"bytes", "bytes=", "bytes=,", "bytes 0-1", "items=0-1", "bytes=1", "bytes=-", "bytes=a-b",
        "bytes=5-2", "bytes=+1-2", "bytes=1--2", "bytes=0-1-2", "bytes=0 -1", "bytes=--1",
        "bytes=0x10-", "bytes=0-1,x", "=0-1"}) {
    RangeSet rs = parseRange(h, 100);
    EXPECT_EQ(rs.err.text, "invalid range") << h;
    // A malformed header must not set noOverlap, which is how a caller tells it from a range
    // outside the file.
    EXPECT_FALSE(rs.noOverlap) << h;
    EXPECT_TRUE(rs.ranges.empty()) << h;
  }
}

TEST(Range, NoOverlap) {
  struct Case {
    const char* header;
    uint64_t size;
  };
  // An empty file has no byte to give, so even "0-" fails on it. A start too large for 64 bits is
  // past the end, not malformed.
  for (Case c :
       {Case{"bytes=100-", 100}, Case{"bytes=100-200,300-", 100}, Case{"bytes=-0", 100},
        Case{"bytes=0-", 0}, Case{"bytes=-1", 0}, Case{"bytes=99999999999999999999-", 100}}) {
    RangeSet rs = parseRange(c.header, c.size);
    EXPECT_EQ(rs.err.text, "invalid range: failed to overlap") << c.header;
    EXPECT_TRUE(rs.noOverlap) << c.header;
  }
}

TEST(Range, ThousandsOfRanges) {
  std::string h = "bytes=";
  // The ranges run 0-0, 2-2 up to 9998-9998, all inside the file. The trailing comma is permitted,
  // and it makes the "x" appended below a separate, bad range.
  for (int i = 0; i < 5000; ++i) h += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  RangeSet rs = parseRange(h, 10000);
  ASSERT_FALSE(rs.err);
  EXPECT_TRUE(rs.tooMany);
  // One range beyond the cap is kept and the rest are not stored, so memory stays bounded.
  EXPECT_EQ(rs.ranges.size(), kMaxRangeParts + 1);
  EXPECT_FALSE(servableAsParts(rs, 10000));
  // Still read to the end: a malformed range far behind is seen.
  EXPECT_TRUE(parseRange(h + "x", 10000).err);
}

// Only sets that cannot amplify the reply are served as parts; the rest get the whole file.
TEST(Range, ServableAsParts) {
  // Builds n one-byte ranges `step` apart: many(3, 2) gives "bytes=0-0,2-2,4-4". With a step of 2
  // they neither touch nor overlap, so only their number can decide.
  auto many = [](int n, int step) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) {
      if (i > 0) h += ',';
      h += std::to_string(i * step);
      h += '-';
      h += std::to_string(i * step);
    }
    return h;
  };
  struct Case {
    std::string header;
    bool servable;
  } cases[] = {
      {"bytes=0-99", true},       {"bytes=0-9,10-19,50-", true},  // adjacent parts do not overlap
      {many(100, 2), true},       {many(101, 2), false},
      {"bytes=0-9,5-14", false},                           // overlap
      {"bytes=50-59,0-9", false},                          // out of order
      {"bytes=-1,-1", false},                              // the same last byte twice
      {"bytes=0-99,0-99", false}, {"bytes=0-,1-", false},  // more than the file
  };
  for (const Case& c : cases) {
    // With 1000 bytes, "0-,1-" asks for 1000 + 999 bytes, and "-1,-1" names byte 999 twice. A
    // hundred ranges pass and 101 do not.
    RangeSet rs = parseRange(c.header, 1000);
    ASSERT_FALSE(rs.err) << c.header;
    EXPECT_EQ(servableAsParts(rs, 1000), c.servable) << c.header;
  }
}

}  // namespace
}  // namespace quippa::http
