// Clients that would hold the server: slow or silent sockets, idle keep-alive connections, clients
// that never read; each is cut off after its short time-out here.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kTimeouts = "header_timeout=1\nidle_timeout=1\nbody_timeout=1\nsend_timeout=1\n";
const std::string k408 =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "408 Request Timeout";

// What the server sends on a connection that got `bytes` and then nothing, and how long it took to
// close it.
struct Ending {
  std::string reply;
  double seconds = 0;
};
Ending leftWaiting(const Server& s, const std::string& bytes) {
  int fd = s.connect();
  auto start = Clock::now();
  sendAll(fd, bytes);
  Ending e;
  e.reply = readAll(fd, 8000);
  e.seconds = secondsSince(start);
  ::close(fd);
  return e;
}

TEST(Timeouts, HeadNotFinishedInTime) {
  Server s(kTimeouts);
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"", ""},                                       // nothing: closed without a word
      {"\r\n", ""},                                   // an empty line is no request yet
      {"GET / HT", k408},                             // half a request line
      {"GET / HTTP/1.1\r\nHost: x\r\nAcc", k408},     // half the fields
  };
  for (const Case& c : cases) {
    Ending e = leftWaiting(s, c.sent);
    EXPECT_EQ(e.reply, c.reply) << c.sent;
    EXPECT_GE(e.seconds, 0.9) << c.sent;
    EXPECT_LT(e.seconds, 3.5) << c.sent;
  }
  // Served as ever meanwhile.
  EXPECT_NE(s.exchange("GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 404"), std::string::npos);
}

// A kept-alive connection is closed silently once idle for idle_timeout, and a request that starts
// on it gets header_timeout from its first byte.
TEST(Timeouts, IdleKeepAliveClosedSilently) {
  Server s("header_timeout=2\nidle_timeout=1\n");
  int fd = s.connect();
  std::string pending;
  ASSERT_TRUE(sendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(readReply(fd, pending).find("HTTP/1.1 404"), std::string::npos);
  auto start = Clock::now();
  EXPECT_EQ(readAll(fd, 8000), "");
  EXPECT_GE(secondsSince(start), 0.9);
  EXPECT_LT(secondsSince(start), 3);
  ::close(fd);

  fd = s.connect();
  ASSERT_TRUE(sendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(readReply(fd, pending).find("HTTP/1.1 404"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start = Clock::now();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(readAll(fd, 8000), k408);
  EXPECT_GE(secondsSince(start), 1.9);
  EXPECT_LT(secondsSince(start), 4);
  ::close(fd);
}

// A body that stalls is dropped without an answer and stores nothing, whether a handler reads it
// or the server discards it after the reply.
TEST(Timeouts, StalledBodyClosedWithoutReply) {
  Server s(kTimeouts);
  const std::string posts[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\npaste=abc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n9\r\npaste=abc\r\n",
  };
  for (const std::string& post : posts) {
    Ending e = leftWaiting(s, post);
    EXPECT_EQ(e.reply, "") << post;
    EXPECT_LT(e.seconds, 3.5) << post;
  }
  // A body the handler leaves unread (a view) is dropped after the reply, within the same limit.
  Ending e = leftWaiting(s, "GET /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  EXPECT_EQ(e.reply.substr(0, 12), "HTTP/1.1 404");
  EXPECT_LT(e.seconds, 3.5);
  EXPECT_EQ(::system(("test -z \"$(ls -A " + s.dir().path() + "/pastes)\"").c_str()), 0);
}

// A client that stops reading a large reply is disconnected after send_timeout and its reply freed.
TEST(Timeouts, NonReadingClientDisconnected) {
  const std::string big(8 << 20, 'x');
  Server s("static_dir=static\n" + kTimeouts, [&](const ScratchDir& d) { d.write("static/big.txt", big); });
  int fd = s.connect();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(sendAll(fd, "GET /static/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string got = readAll(fd, 3000);
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  ::close(fd);
}

}  // namespace
}  // namespace e2e
