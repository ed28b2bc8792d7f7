#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// True when the server closes `fd` within `timeoutMs` (anything it still sends is skipped).
bool closedWithin(int fd, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

bool logHas(const Server& s, const std::string& text, int timeoutMs = 3000) {
  std::string log = waitFor([&] { return s.log(); },
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }, timeoutMs);
  return log.find(text) != std::string::npos;
}

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

const std::string kGet = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends the head of a submission with a body of `length` bytes to come, and waits for "100
// Continue", which the server sends once the handler reads the body: the head has arrived.
bool startPost(int fd, size_t length, std::string& pending) {
  return sendAll(fd, fmt::format("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: {}\r\n\r\n",
                                 length)) &&
         readReply(fd, pending) == "HTTP/1.1 100 Continue\r\n\r\n";
}

// A submission whose head has arrived finishes after SIGTERM, with "Connection: close"; idle
// connections are closed, no new one is taken, and the server then exits 0.
TEST(Shutdown, RequestUnderWayFinishes) {
  Server s("shutdown_timeout=10\n");
  int fresh = s.connect();
  int kept = s.connect();
  int posting = s.connect();
  ASSERT_TRUE(fresh >= 0 && kept >= 0 && posting >= 0);
  std::string pending;
  ASSERT_TRUE(sendAll(kept, kGet));
  std::string first = readReply(kept, pending);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 ")) << first;

  const std::string body = "title=late&paste=finished+after+the+signal";
  ASSERT_TRUE(startPost(posting, body.size(), pending));
  ASSERT_TRUE(sendAll(posting, body.substr(0, 10)));

  s.signal(SIGTERM);
  ASSERT_TRUE(logHas(s, "Shutting down\n"));
  EXPECT_TRUE(closedWithin(fresh, 2000));
  EXPECT_TRUE(closedWithin(kept, 2000));
  EXPECT_EQ(s.connect(), -1);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sendAll(posting, body.substr(10)));
  std::string reply = readReply(posting, pending);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  std::smatch link;
  ASSERT_TRUE(std::regex_search(reply, link, std::regex("\r\n\r\nhttp://localhost/([0-9a-f]{16})\n$"))) << reply;
  EXPECT_TRUE(closedWithin(posting, 2000));
  EXPECT_TRUE(exitedWith(s.waitExit(3000), 0));

  std::string log = s.log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\[quippa\]: [0-9/]{10} [0-9:.]{15} Shutting down\n)"))) << log;
  EXPECT_LT(log.find("Shutting down"), log.find("   title: late\npaste: finished after the signal\n")) << log;
  EXPECT_NE(log.find("   ID: " + link[1].str() + "; err: <nil>\n"), std::string::npos) << log;
  EXPECT_NE(s.dir().read("pastes/" + link[1].str()).find("\nfinished after the signal"), std::string::npos);
  for (int fd : {fresh, kept, posting}) ::close(fd);
}

// With nothing under way (connections idle, one of them mid-way through a head) the server exits
// at once, long before its time-out.
TEST(Shutdown, IdleConnectionsDoNotHoldItUp) {
  Server s("shutdown_timeout=30\n");
  int fresh = s.connect();
  int kept = s.connect();
  int partial = s.connect();
  std::string pending;
  ASSERT_TRUE(sendAll(kept, kGet));
  ASSERT_FALSE(readReply(kept, pending).empty());
  ASSERT_TRUE(sendAll(partial, "GET / HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  s.signal(SIGINT);
  int status = s.waitExit(5000);
  auto took = Clock::now() - start;
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  EXPECT_LT(took, std::chrono::seconds(1));
  for (int fd : {fresh, kept, partial}) {
    EXPECT_TRUE(closedWithin(fd, 1000));
    ::close(fd);
  }
}

// A request that does not finish in time, or a second signal, ends the process at once with 1.
TEST(Shutdown, TimeOutOrSecondSignalExitsOne) {
  for (bool second : {false, true}) {
    Server s(second ? "shutdown_timeout=30\n" : "shutdown_timeout=1\n");
    int fd = s.connect();
    std::string pending;
    ASSERT_TRUE(startPost(fd, 100, pending));
    ASSERT_TRUE(sendAll(fd, "title="));
    auto start = Clock::now();
    s.signal(SIGTERM);
    ASSERT_TRUE(logHas(s, "Shutting down\n"));
    if (second) s.signal(SIGTERM);
    int status = s.waitExit(5000);
    auto took = Clock::now() - start;
    EXPECT_TRUE(exitedWith(status, 1)) << second << " " << status;
    if (second) EXPECT_LT(took, std::chrono::milliseconds(500));
    else EXPECT_GT(took, std::chrono::milliseconds(900));
    ::close(fd);
  }
}

// Without the keys the signals do what they did: SIGTERM, SIGINT and SIGHUP end the process.
// SIGPIPE never does.
TEST(Shutdown, WithoutTheKeysSignalsEndTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Server s;
    s.signal(SIGPIPE);
    int fd = s.connect();
    EXPECT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(sendAll(fd, kGet));
    EXPECT_FALSE(readReply(fd, pending).empty());
    s.signal(sig);
    int status = s.waitExit(3000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_EQ(s.log().find("Shutting down"), std::string::npos);
    ::close(fd);
  }
}

}  // namespace
}  // namespace e2e
