#include "base/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

namespace quippa::log {
namespace {

// A scratch log file under /tmp, removed at the end; the logger goes back to standard error.
struct TempLog {
  std::string path;
  TempLog() {
    char tmpl[] = "/tmp/quippa-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
  }
  ~TempLog() {
    setOutput(2, "");
    ::unlink(path.c_str());
  }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
  return out;
}

const std::regex kStamp(R"(\[q\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");

std::string messageOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, kStamp) || m.position(0) != 0) return "<not a record: " + line + ">";
  return m.suffix();
}

// A file that cannot grow (here: the file size limit) takes a record in part: the part is cut off
// again, and once the file grows again the count of lost records comes first.
TEST(Log, CutRecordsAreTakenBackAndCounted) {
  TempLog t;
  auto [fd, err] = openFile(t.path);
  ASSERT_FALSE(err) << err.text;
  setOutput(fd, "[q]: ");
  printf("first");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = t.read().size() + 10;  // room for 10 bytes of the next record
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  printf("second, cut after 10 bytes");
  EXPECT_EQ(lines(t.read()).size(), 1u) << t.read();
  printf("third, not written at all");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, oldHandler);
  printf("fourth");
  printf("fifth");
  // One record lost is counted in the singular.
  ::signal(SIGXFSZ, SIG_IGN);
  tight.rlim_cur = t.read().size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  printf("sixth, not written");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, oldHandler);
  printf("seventh");

  std::vector<std::string> got;
  for (const auto& l : lines(t.read())) got.push_back(messageOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "2 log records lost", "fourth", "fifth", "1 log record lost",
                                           "seventh"}));
  ::close(fd);
}

// Where nothing can be taken back (a pipe), the fragment is ended with a line feed before the next
// record, so the records after it stay whole.
TEST(Log, FragmentsThatStayAreEndedWithALineFeed) {
  TempLog t;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  setOutput(p[1], "[q]: ");
  const std::string big(6000, 'x');  // more than the pipe holds
  quippa::log::printf("{}", big);
  printf("third");
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  printf("fourth");
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::close(p[1]);

  std::vector<std::string> ls = lines(got);
  ASSERT_EQ(ls.size(), 3u) << got.substr(0, 200);
  std::string cut = messageOf(ls[0]);
  EXPECT_TRUE(cut.size() < big.size() && big.starts_with(cut)) << cut.size();
  EXPECT_EQ(messageOf(ls[1]), "2 log records lost");
  EXPECT_EQ(messageOf(ls[2]), "fourth");
}

TEST(Log, ReopenFollowsTheName) {
  TempLog t;
  auto [fd, err] = openFile(t.path);
  ASSERT_FALSE(err) << err.text;
  setOutput(fd, "[q]: ");
  printf("before");
  const std::string moved = t.path + ".1";
  ASSERT_EQ(::rename(t.path.c_str(), moved.c_str()), 0);
  ::umask(022);
  EXPECT_FALSE(reopen(t.path));
  printf("after");
  Error bad = reopen("/nonexistent-dir/q.log");
  EXPECT_EQ(bad.text, "open /nonexistent-dir/q.log: no such file or directory");
  printf("still here");

  std::ifstream old(moved);
  std::string oldText(std::istreambuf_iterator<char>(old), {});
  ::unlink(moved.c_str());
  EXPECT_EQ(lines(oldText).size(), 1u);
  EXPECT_EQ(messageOf(lines(oldText).at(0)), "before");
  std::vector<std::string> got;
  for (const auto& l : lines(t.read())) got.push_back(messageOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"after", "still here"}));
  struct stat st{};
  ASSERT_EQ(::stat(t.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quippa::log
