/*
 * Checks how notification settings are parsed from environment texts and how states travel over a
 * Unix datagram socket. The environment tests cover the parser alone, then the call that also
 * removes the variables. The notifier test plays the receiving side: listen() binds a socket, the
 * Notifier sends to its name, and receive() reads back what arrived. The socket has to be bound
 * before the first send, as a datagram to an unbound name fails.
 */
#include "base/notify.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

TEST(NotifyEnv, WhatTheVariablesAskFor) {
  using std::chrono::microseconds;
  const pid_t self = 4242;
  struct Case {
    const char *socket, *usec, *pid;
    std::string wantSocket;
    microseconds wantWatchdog;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", microseconds(0)},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", microseconds(0)},
      {"@abstract", "20000000", nullptr, "@abstract", microseconds(20000000)},
      {"/n", "20000000", "4242", "/n", microseconds(20000000)},
      {"/n", "20000000", "4243", "/n", microseconds(0)},  // another process's watchdog
      {"/n", "20000000", "x", "/n", microseconds(0)},
      {"/n", "0", nullptr, "/n", microseconds(0)},
      {"/n", "-5", nullptr, "/n", microseconds(0)},
      {"/n", "20s", nullptr, "/n", microseconds(0)},
      {"relative/path", "1000", nullptr, "", microseconds(1000)},
      {"vsock:2:1234", nullptr, nullptr, "", microseconds(0)},
      {"@", nullptr, nullptr, "", microseconds(0)},
  };
  // Socket and watchdog are judged apart: "relative/path" with "1000" loses the socket but keeps a
  // watchdog of 1000 microseconds, while pid "4243" against 4242 loses only the watchdog. An unset
  // pid does not restrict it.
  for (auto& c : cases) {
    NotifyEnv env = parseNotifyEnv(c.socket, c.usec, c.pid, self);
    EXPECT_EQ(env.socket, c.wantSocket) << (c.socket ? c.socket : "(unset)");
    EXPECT_EQ(env.watchdog, c.wantWatchdog)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
  // The slash makes this one byte longer than sun_path, so it cannot fit even without a
  // terminating NUL.
  std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  EXPECT_EQ(parseNotifyEnv(tooLong.c_str(), nullptr, nullptr, self).socket, "");
}

TEST(NotifyEnv, TakenOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "/run/n", 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  NotifyEnv env = takeNotifyEnv();
  EXPECT_EQ(env.socket, "/run/n");
  EXPECT_EQ(env.watchdog, std::chrono::microseconds(1000000));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// A datagram socket bound to `name` ("@..." for an abstract one); -1 when it cannot be had.
int listen(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  // An abstract name is exactly the bytes counted here, so a trailing NUL would become part of it.
  // A path counts its terminator, which the zeroed struct supplies.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  else ++len;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes one datagram per call, and gives up after two seconds so that a lost one fails the
// comparison instead of hanging the test.
std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return "(nothing)";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

TEST(Notifier, SendsOneDatagramPerState) {
  std::string path = ::testing::TempDir() + "notify_test." + std::to_string(::getpid());
  std::string abstract = "@quippa-notify-test." + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    int fd = listen(name);
    ASSERT_GE(fd, 0);
    Notifier n(name);
    EXPECT_TRUE(n.enabled());
    // The returned Error converts to true on failure, so EXPECT_FALSE means the send succeeded.
    EXPECT_FALSE(n.send("READY=1\nSTATUS=Serving"));
    EXPECT_FALSE(n.send("WATCHDOG=1"));
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Serving");
    EXPECT_EQ(receive(fd), "WATCHDOG=1");
    ::close(fd);
  }
  // Nobody listens any more: the send fails, and says where.
  Error err = Notifier(path).send("READY=1");
  EXPECT_EQ(err.text, "sendto " + path + ": connection refused");
  ::unlink(path.c_str());
  // The socket file outlives its closed descriptor, hence the refusal above; only after the unlink
  // is the name itself missing.
  EXPECT_EQ(Notifier(path).send("READY=1").text, "sendto " + path + ": no such file or directory");
  // Without a socket name, sending does nothing and reports no error.
  Notifier none;
  EXPECT_FALSE(none.enabled());
  EXPECT_FALSE(none.send("READY=1"));
}

}  // namespace
}  // namespace quippa
