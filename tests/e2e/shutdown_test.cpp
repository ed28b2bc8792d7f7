#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

bool logHas(const Server& s, const std::string& text, int timeoutMs = 3000) {
  std::string log =
      waitFor([&] { return s.log(); },
              [&](const std::string& l) { return l.find(text) != std::string::npos; }, timeoutMs);
  return log.find(text) != std::string::npos;
}

bool exitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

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
  ASSERT_TRUE(
      std::regex_search(reply, link, std::regex("\r\n\r\nhttp://localhost/([0-9a-f]{16})\n$")))
      << reply;
  EXPECT_TRUE(closedWithin(posting, 2000));
  EXPECT_TRUE(exitedWith(s.waitExit(3000), 0));

  std::string log = s.log();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\n\[quippa\]: [0-9/]{10} [0-9:.]{15} Shutting down\n)")))
      << log;
  EXPECT_LT(log.find("Shutting down"),
            log.find("   title: late\npaste: finished after the signal\n"))
      << log;
  EXPECT_NE(log.find("   ID: " + link[1].str() + "; err: <nil>\n"), std::string::npos) << log;
  EXPECT_NE(s.dir().read("pastes/" + link[1].str()).find("\nfinished after the signal"),
            std::string::npos);
  for (int fd : {fresh, kept, posting}) ::close(fd);
}

// True once the process `pid` is stopped (by SIGSTOP), waiting at most `timeoutMs`.
bool stoppedWithin(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && text.compare(paren, 4, ") T ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  return false;
}

const std::string kCannotStore = "\r\n\r\ncannot store the paste...sorry\n";

// Connections that, given their work while the server is stopped, keep its loops busy when it runs
// again, so that the stop (on another thread) may come before a loop reads a waiting head.
struct BusyLoops {
  std::vector<int> fds;
  explicit BusyLoops(const Server& s, int n = 60) {
    for (int i = 0; i < n; ++i) {
      int fd = s.connect();
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~BusyLoops() {
    for (int fd : fds) ::close(fd);
  }
  void queue() const {
    std::string gets;
    for (int i = 0; i < 40; ++i) gets += kGet;
    for (int fd : fds) sendAll(fd, gets);
  }
};

// A head that is in the socket when the stop comes, its body still on the way, is served with
// whatever body arrives: one cut short by the stop is answered "cannot store" (or not at all),
// never as stored. The server is held with SIGSTOP so that the head, the half body and SIGTERM are
// all waiting for it when it runs again; the busy loops make the stop come first most times.
TEST(Shutdown, HeadBufferedAtTheStopIsNeverAnsweredAsStored) {
  Server s("shutdown_timeout=2\n");
  int kept = s.connect();
  ASSERT_GE(kept, 0);
  std::string pending;
  ASSERT_TRUE(sendAll(kept, kGet));
  ASSERT_TRUE(readReply(kept, pending).starts_with("HTTP/1.1 404"));
  const std::string body = "title=cut&paste=" + std::string(100, 'p');
  BusyLoops busy(s);

  s.signal(SIGSTOP);
  ASSERT_TRUE(stoppedWithin(s.pid(), 2000));
  busy.queue();
  ASSERT_TRUE(
      sendAll(kept, fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
                                body.size(), body.substr(0, body.size() / 2))));
  s.signal(SIGTERM);
  s.signal(SIGCONT);
  std::string reply = readAll(kept, 4000);
  // The stop cut the body (503), or the head was read first and the rest never came (no reply
  // once the stop's time runs out).
  EXPECT_TRUE(reply.empty() ||
              (reply.starts_with("HTTP/1.1 503 ") && reply.ends_with(kCannotStore) &&
               reply.find("\r\nConnection: close\r\n") != std::string::npos))
      << reply;
  EXPECT_NE(s.waitExit(4000), -1);
  EXPECT_TRUE(std::filesystem::is_empty(s.dir().path() + "/pastes"));
  ::close(kept);
}

// A burst of submissions meets the stop: heads already sent on kept-alive and on fresh
// connections, their bodies sent after SIGTERM. Every 200 handed out is a link to a paste that was
// stored, and every paste stored was answered with its link.
TEST(Shutdown, EveryLinkHandedOutInABurstResolves) {
  Server s("shutdown_timeout=3\n");
  constexpr int kKept = 40, kFresh = 20;
  std::vector<int> fds;
  std::string pending;
  for (int i = 0; i < kKept; ++i) {
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kGet));
    ASSERT_TRUE(readReply(fd, pending).starts_with("HTTP/1.1 404"));
    fds.push_back(fd);
  }
  BusyLoops busy(s);
  s.signal(SIGSTOP);
  ASSERT_TRUE(stoppedWithin(s.pid(), 2000));
  busy.queue();
  for (int i = 0; i < kFresh; ++i) {
    int fd = s.connect();  // the kernel completes the handshake; the server has yet to accept it
    if (fd >= 0) fds.push_back(fd);
  }
  auto bodyOf = [](size_t i) { return fmt::format("title=t{}&paste=burst+{}", i, i); };
  for (size_t i = 0; i < fds.size(); ++i) {
    std::string b = bodyOf(i);
    sendAll(fds[i],
            fmt::format(
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: {}\r\n\r\n{}",
                b.size(), b.substr(0, 6)));
  }
  s.signal(SIGTERM);
  s.signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t i = 0; i < fds.size(); ++i) sendAll(fds[i], bodyOf(i).substr(6));

  int links = 0, refused = 0;
  std::vector<std::string> ids;
  for (size_t i = 0; i < fds.size(); ++i) {
    std::string reply = readAll(fds[i], 5000);
    ::close(fds[i]);
    std::smatch m;
    if (reply.starts_with("HTTP/1.1 200 ")) {
      ASSERT_TRUE(
          std::regex_search(reply, m, std::regex("\r\n\r\nhttp://localhost/([0-9a-f]{16})\n$")))
          << reply;
      ids.push_back(m[1]);
      EXPECT_TRUE(s.dir().read("pastes/" + m[1].str()).ends_with(fmt::format("\nburst {}", i)))
          << i;
      ++links;
    } else if (!reply.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ") && reply.ends_with(kCannotStore)) << reply;
      ++refused;
    }
  }
  EXPECT_NE(s.waitExit(5000), -1);
  size_t stored = 0;
  for (auto& e : std::filesystem::directory_iterator(s.dir().path() + "/pastes"))
    stored += e.is_regular_file();
  EXPECT_EQ(stored, ids.size());
  std::printf("burst: %d links, %d cannot store, %zu unanswered\n", links, refused,
              fds.size() - links - refused);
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
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << sig << " " << status;
    EXPECT_EQ(s.log().find("Shutting down"), std::string::npos);
    ::close(fd);
  }
}

}  // namespace
}  // namespace e2e
