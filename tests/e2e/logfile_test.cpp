#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::regex kRecordStart(R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");

// The log cut into records at every line that starts with a stamp: each record's message.
std::vector<std::string> records(const std::string& log) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < log.size();) {
    size_t next = log.find("\n[quippa]: ", pos);
    next = next == std::string::npos ? log.size() : next + 1;
    std::string rec = log.substr(pos, next - pos);
    std::smatch m;
    if (std::regex_search(rec, m, kRecordStart) && m.position(0) == 0) out.push_back(m.suffix());
    else out.push_back("<not a record: " + rec + ">");
    pos = next;
  }
  return out;
}

std::string post(const Server& s, const std::string& body) {
  return s.exchange(
      fmt::format("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  body.size(), body));
}

// A small tmpfs mounted over a directory for as long as the object lives.
class TinyFs {
 public:
  explicit TinyFs(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  ~TinyFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// On a full file system the records that do not fit are dropped whole, and once there is room again
// one record counts them before the next.
TEST(LogFile, FullFileSystemKeepsRecordsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchDir mnt;
  TinyFs fs(mnt.path());
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string logPath = mnt.path() + "/quippa.log";
  Server s("log_file=" + logPath + "\n");
  auto readLog = [&] {
    int fd = ::open(logPath.c_str(), O_RDONLY);
    std::string out;
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
  };
  const size_t before = records(readLog()).size();

  // Fill the file system up, so that only the log file's last page has room left.
  const std::string filler = mnt.path() + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  ::close(fd);

  const int kPosts = 20;
  for (int i = 0; i < kPosts; ++i) {
    std::string reply = post(s, fmt::format("title=t{}&paste={}", i,
                                            std::string(100 + i, static_cast<char>('a' + i % 26))));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  ::unlink(filler.c_str());
  ASSERT_TRUE(post(s, "title=after&paste=room+again").starts_with("HTTP/1.1 200 OK\r\n"));

  // The last submission's records are written after its reply, by the log's writer thread.
  const std::regex lastRecord(
      R"(   title: after\npaste: room again\n[^\n]*   ID: [0-9a-f]{16}; err: <nil>\n)");
  std::string log = readLog();
  for (int i = 0; i < 200 && !std::regex_search(log, lastRecord); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    log = readLog();
  }
  ASSERT_TRUE(log.ends_with("\n"));
  std::vector<std::string> recs = records(log);
  const std::regex lost(R"((\d+) log records? lost\n)");
  size_t lostAt = recs.size();
  int lostCount = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    std::smatch m;
    if (std::regex_match(recs[i], m, lost)) {
      EXPECT_EQ(lostAt, recs.size()) << "counted twice";
      lostAt = i;
      lostCount = std::stoi(m[1]);
      EXPECT_EQ(lostCount == 1, recs[i].find(" records ") == std::string::npos) << recs[i];
    }
  }
  ASSERT_LT(lostAt, recs.size()) << log;
  EXPECT_GT(lostCount, 0);
  ASSERT_GT(lostAt, 0u);

  // The last submission starts at its "Received" record. The full stretch's last records may still
  // have been queued when room came back, so whole ones of them may follow the count.
  size_t afterAt = recs.size();
  while (afterAt > lostAt && recs[afterAt - 1].rfind("Received new POST from ", 0) != 0) --afterAt;
  ASSERT_GT(afterAt, lostAt + 1) << log;
  const size_t afterStart = afterAt - 1;
  ASSERT_GE(recs.size(), afterStart + 4) << log;
  EXPECT_EQ(recs[afterStart + 3], "   title: after\npaste: room again\n");

  // Every record of the full stretch is whole, and with the lost ones they make up all that was
  // logged: as many records per submission as the last one has.
  const size_t perPost = recs.size() - afterStart;
  size_t written = 0;
  for (size_t i = before; i < afterStart; ++i) {
    if (i == lostAt) continue;
    const std::string& r = recs[i];
    EXPECT_TRUE(r.ends_with("\n")) << r;
    std::smatch m;
    if (std::regex_match(r, m, std::regex("   title: t(\\d+)\npaste: ([a-z]+)\n"))) {
      int k = std::stoi(m[1]);
      EXPECT_EQ(m[2].str(), std::string(100 + k, static_cast<char>('a' + k % 26)));
    }
    EXPECT_EQ(r.find("<not a record"), std::string::npos) << r;
    ++written;
  }
  EXPECT_EQ(written + static_cast<size_t>(lostCount), kPosts * perPost) << log;
}

// With log_reopen, SIGHUP makes the server write to a new file of the log's name; a reopen that
// fails leaves it writing where it did.
TEST(LogFile, HangupReopensByName) {
  Server s("log_reopen=true\n");
  const std::string dir = s.dir().path();
  auto has = [&](const std::string& rel, const std::string& text) {
    std::string got =
        waitFor([&] { return s.dir().read(rel); },
                [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return got.find(text) != std::string::npos;
  };
  ASSERT_EQ(::rename((dir + "/quippa.log").c_str(), (dir + "/moved.log").c_str()), 0);
  ::umask(022);
  s.signal(SIGHUP);
  ASSERT_TRUE(has("quippa.log", "Log reopened\n"));
  ASSERT_TRUE(post(s, "title=new&paste=x").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(has("quippa.log", "   title: new\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/quippa.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string moved = s.dir().read("moved.log");
  EXPECT_NE(moved.find("Quippa version"), std::string::npos);
  EXPECT_EQ(moved.find("Log reopened"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("title: new"), std::string::npos) << moved;
  std::vector<std::string> recs = records(s.dir().read("quippa.log"));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0], "Log reopened\n");

  // The name now leads to a directory: the reopen fails, and says so in the file in use.
  ASSERT_EQ(::rename((dir + "/quippa.log").c_str(), (dir + "/second.log").c_str()), 0);
  s.dir().mkdir("quippa.log");
  s.signal(SIGHUP);
  EXPECT_TRUE(has("second.log", "Log not reopened: open ./quippa.log: is a directory\n"));
  ASSERT_TRUE(post(s, "title=still&paste=x").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(has("second.log", "   title: still\n"));
}

}  // namespace
}  // namespace e2e
