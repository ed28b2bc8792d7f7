// The log's writer seen from outside: a standard error nobody reads, the journal's priorities, a
// full file system under the log.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Steady = std::chrono::steady_clock;

long long lostMetric(const Server& s) {
  return sampleOf(dechunk(s.exchange(request("GET", "/-/metrics"))),
                  "quippa_log_records_lost_total");
}

// The sum of N over the "N log record(s) lost" records of `text`.
long long countedLost(const std::string& text) {
  long long sum = 0;
  std::regex count(R"(\] ?: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (\d+) log records? lost\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), count);
       it != std::sregex_iterator(); ++it) {
    sum += std::stoll((*it)[1]);
  }
  return sum;
}

// "DEV:INO" of `fd`, as systemd names its stream in $JOURNAL_STREAM.
std::string streamId(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

// Reads what is there on `fd` now.
void readNow(int fd, std::string& got) {
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    got.append(buf, static_cast<size_t>(n));
}

// Reads `fd` until `text` has arrived or 10 s pass.
void readUntil(int fd, std::string& got, std::string_view text) {
  auto deadline = Steady::now() + std::chrono::seconds(10);
  while (got.find(text) == std::string::npos && Steady::now() < deadline) {
    readNow(fd, got);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With the log on a standard error that its reader stops reading, every view is still answered
// and the health check answers at once; records that do not fit the queue are counted, and once
// the reader reads again the count comes out, the records kept in their order.
TEST(LogWriter, AStandardErrorNobodyReadsStallsNothing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Server s("log_file=/dev/stderr\nmetrics=true\n", {}, sv[1]);
  ::close(sv[1]);
  std::string got;
  readUntil(sv[0], got, "  + max_size: 4096\n");
  ASSERT_NE(got.find("  + max_size: 4096\n"), std::string::npos) << got;

  // 600 views whose records hold a 4 KiB ID each: far more than the queue's 1 MiB.
  const std::string tail(4000, 'a');
  int fd = s.connect();
  std::string pending;
  const int kViews = 600;
  for (int i = 0; i < kViews; ++i) {
    ASSERT_TRUE(sendAll(fd, fmt::format("GET /{:05d}{} HTTP/1.1\r\nHost: x\r\n\r\n", i, tail)));
    ASSERT_TRUE(readReply(fd, pending).starts_with("HTTP/1.1 ")) << "view " << i;
  }
  ::close(fd);
  auto before = Steady::now();
  std::string healthy = s.exchange(request("GET", "/-/healthy"));
  auto took = Steady::now() - before;
  EXPECT_TRUE(healthy.starts_with("HTTP/1.1 503 "))
      << healthy;                            // no templates here: answered all the same
  EXPECT_LT(took, std::chrono::seconds(1));  // a stalled loop would not answer at all
  long long lost = lostMetric(s);
  EXPECT_GT(lost, 0);

  // Reading again: the writer catches up and says how many records it lost.
  const std::regex view(R"(Received GET from 127\.0\.0\.1:\d+ for  '\./pastes/(\d{5})a{4000}')");
  auto viewsIn = [&](const std::string& text) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), view),
                         std::sregex_iterator());
  };
  auto deadline = Steady::now() + std::chrono::seconds(20);
  while ((countedLost(got) < lost || viewsIn(got) + lost < kViews) && Steady::now() < deadline) {
    readNow(sv[0], got);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(countedLost(got), lost);
  EXPECT_EQ(lostMetric(s), lost);  // nothing lost since
  int last = -1;
  for (auto it = std::sregex_iterator(got.begin(), got.end(), view); it != std::sregex_iterator();
       ++it) {
    int n = std::stoi((*it)[1]);
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(viewsIn(got) + lost, kViews);
  ::close(sv[0]);
}

// Under a journal (standard error the stream $JOURNAL_STREAM names), every record and every
// complaint about the configuration begins with its priority: <3> for failures, <4> for warnings,
// <6> for the rest. A log file never gets them, nor does a standard error that is not the stream
// named.
TEST(LogWriter, JournalPriorities) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::setenv("JOURNAL_STREAM", streamId(sv[1]).c_str(), 1);
  std::string got;
  {
    // An unknown key, and a paste directory that is not there: the store fails.
    Server s("log_file=/dev/stderr\nbogus_key=1\npaste_dir=./missing\n", {}, sv[1]);
    readUntil(sv[0], got, "  + max_size: 4096\n");
    std::string reply = s.exchange(request("POST", "/", "", "paste=hello"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    s.exchange(request("GET", "/0123456789abcdef"));
    readUntil(sv[0], got, "Received GET");
  }
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(got.substr(start, nl - start));
  }
  auto lineWith = [&](std::string_view text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return l;
    }
    return std::string("<none with ") + std::string(text) + ">";
  };
  EXPECT_TRUE(lineWith("unknown variable 'bogus_key'")
                  .starts_with("<4>Error reading config file ./quippa.cfg at line"))
      << got;
  EXPECT_TRUE(lineWith("Quippa version").starts_with("<6>[quippa]: ")) << got;
  EXPECT_TRUE(lineWith("Received new POST").starts_with("<6>[quippa]: ")) << got;
  EXPECT_TRUE(lineWith("Cannot create the paste: ./missing/").starts_with("<3>[quippa]: ")) << got;
  EXPECT_TRUE(lineWith("   ID: ; err: ").starts_with("<3>[quippa]: ")) << got;
  EXPECT_TRUE(lineWith("Received GET").starts_with("<6>[quippa]: ")) << got;
  // The second line of a two-line record is the record's own text, unchanged.
  EXPECT_TRUE(lineWith("paste: hello").starts_with("paste: hello")) << got;

  // A listener's error, the last record before exit 1, is out before the process ends.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  ScratchDir d;
  d.write("quippa.cfg", fmt::format("bind_addr=127.0.0.1\nbind_port={}\nlog_file=/dev/stderr\n",
                                    ntohs(addr.sin_port)));
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn({"quippa", "-c", "quippa.cfg"}, d.path(), devnull, sv[1]);
  ::close(devnull);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  got.clear();
  readNow(sv[0], got);
  EXPECT_NE(got.find(fmt::format(" listen tcp 127.0.0.1:{}: bind: address already in use\n",
                                 ntohs(addr.sin_port))),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.rfind("\n<3>[quippa]: ") == got.rfind('\n', got.size() - 2)) << got;
  ::close(taken);

  // quippa -t: a complaint is a warning; what start-up would lack, and the failed test, are errors.
  d.write("tmpl/index.html", "front\n");
  d.write("tmpl/paste.html", "page\n");
  const std::pair<std::string, std::string> tests[] = {
      {"bogus_key=1\npaste_dir=./missing\n",
       "<4>Error reading config file quippa.cfg at line 1: unknown variable 'bogus_key'\n"
       "<3>quippa: stat ./missing: no such file or directory\n"
       "<3>quippa: configuration file quippa.cfg test failed\n"},
      {"paste_dir=.\n", "<6>quippa: configuration file quippa.cfg test is successful\n"},
  };
  for (const auto& [cfg, want] : tests) {
    d.write("quippa.cfg", cfg);
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = spawn({"quippa", "-t", "-c", "quippa.cfg"}, d.path(), devnull, sv[1]);
    ::close(devnull);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    got.clear();
    readNow(sv[0], got);
    EXPECT_EQ(got, want) << cfg;
  }

  // A log file: the complaint on standard error has its priority, the file's records none.
  {
    Server s("bogus_key=1\n", {}, sv[1]);
    got.clear();
    readUntil(sv[0], got, "bogus_key");
    EXPECT_TRUE(got.starts_with("<4>Error reading config file")) << got;
    std::string log =
        waitFor([&] { return s.log(); },
                [](const std::string& t) { return t.find("max_size") != std::string::npos; });
    EXPECT_TRUE(log.starts_with("[quippa]: ")) << log;
    EXPECT_EQ(log.find("\n<"), std::string::npos) << log;
  }

  // A stream other than the one named: no priorities.
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  {
    Server s("log_file=/dev/stderr\nbogus_key=1\n", {}, sv[1]);
    got.clear();
    readUntil(sv[0], got, "  + max_size: 4096\n");
    EXPECT_TRUE(got.starts_with("Error reading config file")) << got;
    EXPECT_NE(got.find("\n[quippa]: "), std::string::npos) << got;
    EXPECT_EQ(got.find('<'), std::string::npos) << got;
  }
  ::unsetenv("JOURNAL_STREAM");
  ::close(sv[0]);
  ::close(sv[1]);
}

// A full file system under the log: records are lost, never cut, and once there is room again the
// counts written add up to the records lost, as the metrics count them.
TEST(LogWriter, FullFileSystemCountsAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ScratchDir mountDir;
  const std::string logs = mountDir.path() + "/logs";
  ::mkdir(logs.c_str(), 0755);
  if (::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  {
    Server s(fmt::format("log_file={}/quippa.log\nmetrics=true\n", logs));
    auto read = [&] {
      int fd = ::open((logs + "/quippa.log").c_str(), O_RDONLY | O_CLOEXEC);
      std::string all = readAll(fd, 100);
      ::close(fd);
      return all;
    };
    std::string log =
        waitFor(read, [](const std::string& t) { return t.find("max_size") != std::string::npos; });
    // Fill what is left, then view: every record lost or written whole.
    const std::string filler = logs + "/filler";
    int f = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    while (::write(f, block.data(), block.size()) > 0) {
    }
    while (::write(f, block.data(), 1) > 0) {
    }
    ::close(f);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i)
        s.exchange(request("GET", fmt::format("/{:04d}{}", i, std::string(100 * round, 'b'))));
      // Room for a little: counts and records cut part-way through.
      struct stat st {};
      ::stat(filler.c_str(), &st);
      ::truncate(filler.c_str(), std::max<off_t>(0, st.st_size - 3000));
    }
    long long lost = lostMetric(s);
    EXPECT_GT(lost, 0);
    ::unlink(filler.c_str());
    s.exchange(request("GET", "/room-again"));
    log = waitFor(read,
                  [](const std::string& t) { return t.find("room-again") != std::string::npos; });
    lost = lostMetric(s);
    EXPECT_EQ(countedLost(log), lost) << log.substr(0, 4000);
    const std::regex record(R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} .*)");
    for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = log.substr(start, nl - start);
      if (line.starts_with("paste: ")) continue;
      EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
  }
  ::umount2(logs.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace e2e
