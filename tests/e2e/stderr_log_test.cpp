// log_file=/dev/stderr when standard error is a socket, as under a journal.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// Starts quippa in `cwd` with `-c quippa.cfg`, standard output on /dev/null and standard error on
// `errFd` (or closed, when -1).
pid_t start(const std::string& cwd, int errFd) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn({"quippa", "-c", "quippa.cfg"}, cwd, devnull, errFd);
  ::close(devnull);
  return pid;
}

// Reads `fd` until `text` has arrived or 5 s pass; all that arrived.
std::string readUntil(int fd, std::string& got, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// The wait status of `pid` within `timeoutMs`; else it is killed and -1 returned.
int waitStatus(pid_t pid, int timeoutMs) {
  for (int i = 0; i < timeoutMs / 10; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(StderrLog, ASocketAsStandardErrorTakesTheLog) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    std::string got;
    {
      Server s("log_file=/dev/stderr\nlog_reopen=true\n", {}, sv[1]);
      ::close(sv[1]);
      readUntil(sv[0], got, "  + max_size: 4096\n");
      EXPECT_NE(got.find("[quippa]: "), std::string::npos) << got;
      EXPECT_NE(got.find("Quippa version"), std::string::npos) << got;
      EXPECT_EQ(got.find("Error opening log file"), std::string::npos) << got;

      // The reopen keeps writing to the same descriptor.
      s.signal(SIGHUP);
      readUntil(sv[0], got, "Log reopened\n");
      EXPECT_NE(got.find("Log reopened\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("Log not reopened"), std::string::npos) << got;
      EXPECT_EQ(s.log(), "");
    }
    ::close(sv[0]);
  }
}

TEST(StderrLog, ClosedStandardErrorStillEndsTheStart) {
  ScratchDir d;
  d.write("quippa.cfg",
          fmt::format("bind_addr=127.0.0.1\nbind_port={}\nlog_file=/dev/stderr\n", freePort()));
  int status = waitStatus(start(d.path(), -1), 5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // Any other name of a socket is not taken: the open's failure ends the start as before.
  d.write("quippa.cfg",
          fmt::format("bind_addr=127.0.0.1\nbind_port={}\nlog_file=/proc/self/fd/2\n", freePort()));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = start(d.path(), sv[1]);
  ::close(sv[1]);
  std::string got;
  readUntil(sv[0], got, "Exiting\n");
  EXPECT_EQ(got, "Error opening log file: /proc/self/fd/2. Exiting\n");
  status = waitStatus(pid, 5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ::close(sv[0]);
}

}  // namespace
}  // namespace e2e
