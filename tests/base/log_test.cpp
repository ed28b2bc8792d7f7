#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quippa::log {
namespace {

TEST(Log, RecordFormat) {
  std::string out;
  auto when = Clock::time_point(std::chrono::microseconds(1700000000123456LL));
  const std::regex stamp(R"(\[quippa\]: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.123456 )");

  formatRecord(out, "[quippa]: ", when, "hello");
  EXPECT_TRUE(std::regex_search(out, stamp)) << out;
  EXPECT_TRUE(out.ends_with(" hello\n")) << out;

  formatRecord(out, "[quippa]: ", when, "one newline\n");
  EXPECT_TRUE(out.ends_with(" one newline\n") && !out.ends_with("\n\n")) << out;

  formatRecord(out, "[quippa]: ", when, "");
  EXPECT_TRUE(out.ends_with(".123456 \n")) << out;

  formatRecord(out, "[quippa]: ", when, "two\n\n");
  EXPECT_TRUE(out.ends_with(" two\n\n")) << out;
}

TEST(Log, LocalTimeFollowsTz) {
  std::string out;
  auto when = Clock::time_point(std::chrono::seconds(0));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  formatRecord(out, "", when, "x");
  EXPECT_EQ(out, "1970/01/01 00:00:00.000000 x\n");
}

}  // namespace
}  // namespace quippa::log

namespace quippa::log {
namespace {

TEST(Log, ConcurrentRecordsNeverInterleave) {
  char path[] = "/tmp/quippa-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  fd = ::open(path, O_WRONLY | O_APPEND);
  setOutput(fd, "[quippa]: ");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::string filler(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i) quippa::log::printf("thread {} record {} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  setOutput(2, "");
  ::close(fd);

  std::ifstream in(path);
  const std::regex line(R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} thread (\d) record \d+ ([a-h]+))");
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(200 + t * 50, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, 8 * 500);
  ::unlink(path);
}

}  // namespace
}  // namespace quippa::log
