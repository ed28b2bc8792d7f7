#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\n"
    "Date: DATE\r\nContent-Length: 19\r\n\r\n404 page not found\n";

std::string refusal(const std::string& status) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// The server's own rules on the wire, in front of the route table.
TEST(ServerWire, RulesBeforeRouting) {
  Server s;
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", refusal("400 Bad Request")},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       refusal("400 Bad Request")},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "1\r\n\r\nx",
       refusal("400 Bad Request")},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n",
       refusal("400 Bad Request")},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n",
       refusal("417 Expectation Failed")},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nX: " + std::string(1052672, 'x') + "\r\n\r\n",
       refusal("431 Request Header Fields Too Large")},
      // HTTP/1.0 without keep-alive: answered, then closed.
      {"GET /robots.txt HTTP/1.0\r\n\r\nGET /robots.txt HTTP/1.0\r\n\r\n",
       kNotFound.substr(0, kNotFound.size() - 21) +
           "Connection: close\r\n\r\n404 page not found\n"},
      // Pipelined requests on one connection are answered in order; a request body nobody read is
      // skipped, and the connection stays usable.
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /favicon.ico "
       "HTTP/1.1\r\nHost: h\r\n\r\n",
       kNotFound + kNotFound},
  };
  for (auto& c : cases)
    EXPECT_EQ(normalizeDate(s.exchange(c.request)), c.reply) << c.request.substr(0, 120);
}

// An HTTP/1.1 request names one valid host, in its Host field or in an absolute-form target; any
// other is refused with 400 and the connection closed, like other malformed requests (a request
// pipelined behind it is never answered).
TEST(ServerWire, HostIsChecked) {
  Server s;
  const std::string next = "GET /robots.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string bad = refusal("400 Bad Request");
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {"GET /robots.txt HTTP/1.1\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nHost: h\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\nhost: other\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: a b/c\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: h:8o\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: u@h\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: [::1\r\n", false},
      {"OPTIONS * HTTP/1.1\r\n", false},
      {"GET /robots.txt HTTP/1.1\r\nHost: h\r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nhOsT:   paste.example.org:8000  \r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nHost: [::1]:8000\r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nHost:\r\n", true},  // an empty host is a valid value
      // HTTP/1.0 may leave it out, but not send a bad one.
      {"GET /robots.txt HTTP/1.0\r\nConnection: keep-alive\r\n", true},
      {"GET /robots.txt HTTP/1.0\r\nConnection: keep-alive\r\nHost: a b\r\n", false},
      {"GET /robots.txt HTTP/1.0\r\nConnection: keep-alive\r\nHost: h\r\nHost: h\r\n", false},
      // The authority of an absolute-form target stands in for Host, which is then ignored.
      {"GET http://h:8000/robots.txt HTTP/1.1\r\n", true},
      {"GET http://h/robots.txt HTTP/1.1\r\nHost: a b/c\r\n", true},
      {"GET http://h/robots.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n", true},
      {"GET http://u@h/robots.txt HTTP/1.1\r\nHost: h\r\n", false},
      {"GET http://h:x/robots.txt HTTP/1.1\r\nHost: h\r\n", false},
      {"GET http:///robots.txt HTTP/1.1\r\nHost: h\r\n", false},
  };
  for (auto& c : cases) {
    std::string r = normalizeDate(s.exchange(c.head + "\r\n" + next));
    if (!c.ok) {
      EXPECT_EQ(r, bad) << c.head;
      continue;
    }
    // Answered, and the connection carries the next request.
    std::string first = c.head.starts_with("OPTIONS") ? "" : kNotFound;
    if (c.head.find("HTTP/1.0") != std::string::npos) {
      first = kNotFound.substr(0, kNotFound.size() - 21) +
              "Connection: keep-alive\r\n\r\n404 page not found\n";
    }
    EXPECT_EQ(r, first + kNotFound) << c.head;
  }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The number of entries in directory `path`.
int entries(const std::string& path) {
  namespace fs = std::filesystem;
  return static_cast<int>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
}

// A process out of descriptors pauses its accepts and serves again once connections close; it
// never dies of it.
TEST(ServerWire, OutOfDescriptorsBacksOffAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // A sanitized server's runtime needs a descriptor of its own to check an object's type: with none
  // left it reports a bad object that is not there and aborts (seen under load). The release build
  // runs this test.
  GTEST_SKIP() << "descriptor exhaustion under sanitizers";
#endif
  Server s;
  std::vector<int> held = s.crowdOut(4, 12);
  ASSERT_FALSE(held.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : held) ::close(fd);
  std::string reply = s.exchange("GET /robots.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(normalizeDate(reply), kNotFound);
  EXPECT_NE(s.log().find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(s.port()) +
                         ": too many open files; retrying in 5ms\n"),
            std::string::npos)
      << s.log();
  EXPECT_EQ(::kill(s.pid(), 0), 0);  // still running
}

// One event loop per processor the server may run on, not per processor of the machine: started
// under a CPU mask of two (or one) processors, it runs that many threads.
TEST(ServerThreads, OneLoopPerUsableProcessor) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t few;
  CPU_ZERO(&few);
  int picked = 0;
  for (int c = 0; c < CPU_SETSIZE && picked < 2; ++c) {
    if (CPU_ISSET(c, &mine)) {
      CPU_SET(c, &few);
      ++picked;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
  Server s;  // inherits the mask
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(normalizeDate(s.exchange("GET /robots.txt HTTP/1.1\r\nHost: h\r\n\r\n")), kNotFound);
  // The loops and the log's writer.
  int threads = entries("/proc/" + std::to_string(s.pid()) + "/task");
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer's runtime adds a background thread of its own once threads are started.
  EXPECT_GE(threads, picked + 1);
  EXPECT_LE(threads, picked + 2);
#else
  EXPECT_EQ(threads, picked + 1);
#endif
}

}  // namespace
}  // namespace e2e
