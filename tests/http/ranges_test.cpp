#include "http/ranges.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // start, length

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
  for (const char* h : {"bytes", "bytes=", "bytes=,", "bytes 0-1", "items=0-1", "bytes=1", "bytes=-",
                        "bytes=a-b", "bytes=5-2", "bytes=+1-2", "bytes=1--2", "bytes=0-1-2",
                        "bytes=0 -1", "bytes=--1", "bytes=0x10-", "bytes=0-1,x", "=0-1"}) {
    RangeSet rs = parseRange(h, 100);
    EXPECT_EQ(rs.err.text, "invalid range") << h;
    EXPECT_FALSE(rs.noOverlap) << h;
    EXPECT_TRUE(rs.ranges.empty()) << h;
  }
}

TEST(Range, NoOverlap) {
  struct Case {
    const char* header;
    uint64_t size;
  };
  for (Case c : {Case{"bytes=100-", 100}, Case{"bytes=100-200,300-", 100}, Case{"bytes=-0", 100},
                 Case{"bytes=0-", 0}, Case{"bytes=-1", 0}, Case{"bytes=99999999999999999999-", 100}}) {
    RangeSet rs = parseRange(c.header, c.size);
    EXPECT_EQ(rs.err.text, "invalid range: failed to overlap") << c.header;
    EXPECT_TRUE(rs.noOverlap) << c.header;
  }
}

TEST(Range, ThousandsOfRanges) {
  std::string h = "bytes=";
  for (int i = 0; i < 5000; ++i) h += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  RangeSet rs = parseRange(h, 10000);
  ASSERT_FALSE(rs.err);
  ASSERT_EQ(rs.ranges.size(), 5000u);
  EXPECT_EQ(rs.ranges.back().start, 9998u);
}

}  // namespace
}  // namespace quippa::http
