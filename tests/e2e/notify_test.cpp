// The service manager's notifications, received on a datagram socket of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The variables set for the servers started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (auto& [name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

// A datagram socket the server is told to notify: a path, or "@" and an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_[0] == '@') a.sun_path[0] = '\0';
    else ++len;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0)
      throw std::runtime_error("bind " + name_);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }

  // The next datagram, or "" when none comes within `timeoutMs`.
  std::string next(int timeoutMs = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Every datagram that comes within `ms`.
  std::vector<std::string> during(int ms) const {
    std::vector<std::string> out;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      std::string d = next(left);
      if (!d.empty()) out.push_back(d);
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

void withSite(const ScratchDir& d) {
  d.write("tmpl/index.html", "<html>front</html>\n");
  d.write("tmpl/paste.html", "<html>{{.Title}}</html>\n");
}

size_t count(const std::vector<std::string>& states, const std::string& state) {
  return static_cast<size_t>(std::count(states.begin(), states.end(), state));
}

std::regex serving(int port) {
  return std::regex(
      fmt::format("READY=1\nSTATUS=Serving on 127\\.0\\.0\\.1:{} with [0-9]+ loops?", port));
}

// READY=1 comes once the server listens and the banner is in the log, with what it serves.
TEST(Notify, ReadyOnceListening) {
  ScratchDir d;
  withSite(d);
  d.mkdir("pastes");
  NotifySocket sock(d.path() + "/notify");
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    d.write("quippa.cfg", fmt::format("bind_addr=127.0.0.1\nbind_port={}\n", port));
    int devnull = ::open("/dev/null", O_WRONLY);
    pid_t pid = spawn({"quippa"}, d.path(), devnull, devnull);
    ::close(devnull);
    std::string first = sock.next();
    bool listening = listensOn(pid, port);
    std::string log = d.read("quippa.log");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (first.find("address already in use") != std::string::npos) continue;  // another test's port
    EXPECT_TRUE(std::regex_match(first, serving(port))) << first;
    EXPECT_TRUE(listening);
    EXPECT_NE(log.find("  + max_size: 4096\n"), std::string::npos) << log;
    EXPECT_EQ(sock.next(300), "");  // nothing more without a watchdog
    return;
  }
  FAIL() << "no free port";
}

// A failed start says why before it exits with 1, as the last record does.
TEST(Notify, AFailedStartSaysWhy) {
  ScratchDir d;
  withSite(d);
  d.mkdir("pastes");
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  NotifySocket sock("@quippa-e2e-notify-" + std::to_string(::getpid()));
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}};

  d.write("quippa.cfg", fmt::format("bind_addr=127.0.0.1\nbind_port={}\n", port));
  Outcome r = runQuippa({"quippa"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  const std::string reason =
      fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port);
  EXPECT_EQ(sock.next(), "STATUS=" + reason);
  EXPECT_TRUE(d.read("quippa.log").ends_with(" " + reason + "\n")) << d.read("quippa.log");

  d.write("quippa.cfg", "log_file=logs/quippa.log\n");
  r = runQuippa({"quippa"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error opening log file: logs/quippa.log. Exiting\n");
  EXPECT_EQ(sock.next(), "STATUS=Error opening log file: logs/quippa.log. Exiting");
  EXPECT_EQ(sock.next(200), "");
  ::close(taken);
}

// quippa -t, run by the service manager before a start, tells it the first thing found wrong as the
// status text; a test that passes sends nothing.
TEST(Notify, ConfigTestSaysItsFirstComplaint) {
  ScratchDir d;
  withSite(d);
  NotifySocket sock("@quippa-e2e-test-" + std::to_string(::getpid()));
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}};
  const int port = freePort();
  struct Case {
    std::string cfg;
    std::string status;  // "": none sent
  } cases[] = {
      {fmt::format("bind_port={}\nsever_name=x\nmax_size=big\n", port),
       "STATUS=Error reading config file ./quippa.cfg at line 2: unknown variable 'sever_name'"},
      {fmt::format("bind_port={}\npaste_dir=gone\nstatic_dir=alsogone\n", port),
       "STATUS=quippa: stat gone: no such file or directory"},
      {fmt::format("bind_port={}\nmax_size=big\npaste_dir=gone\n", port),
       "STATUS=Invalid max_size value big at line 2 (max: 65535)"},
      {fmt::format("bind_port={}\npaste_dir=.\n", port), ""},
  };
  for (const Case& c : cases) {
    d.write("quippa.cfg", c.cfg);
    Outcome r = runQuippa({"quippa", "-t"}, d.path());
    EXPECT_EQ(r.exitCode, c.status.empty() ? 0 : 1) << c.cfg << r.err;
    EXPECT_EQ(sock.next(c.status.empty() ? 300 : 5000), c.status) << c.cfg;
    EXPECT_EQ(sock.next(100), "") << c.cfg;  // one datagram at most
  }
  ::unlink((d.path() + "/quippa.cfg").c_str());
  Outcome r = runQuippa({"quippa", "-t"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(sock.next(), "STATUS=quippa: open ./quippa.cfg: no such file or directory") << r.err;
}

// SIGHUP with log_reopen: RELOADING=1 and READY=1 around the reopen, the status saying when it
// failed; SIGTERM with shutdown_timeout: STOPPING=1 and exit 0. Without shutdown_timeout SIGTERM
// ends the process as before, with no STOPPING=1.
TEST(Notify, ReloadAndOrderlyStop) {
  NotifySocket sock("@quippa-e2e-stop-" + std::to_string(::getpid()));
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}};
  Server s("log_reopen=true\nshutdown_timeout=5\nlog_file=logs/quippa.log\n",
           [](const ScratchDir& d) {
             withSite(d);
             d.mkdir("logs");
           });
  EXPECT_TRUE(std::regex_match(sock.next(), serving(s.port())));
  s.signal(SIGHUP);
  EXPECT_TRUE(std::regex_match(sock.next(), std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")));
  EXPECT_TRUE(std::regex_match(sock.next(), serving(s.port())));
  fs::rename(s.dir().path() + "/logs", s.dir().path() + "/gone");
  s.signal(SIGHUP);
  EXPECT_TRUE(sock.next().starts_with("RELOADING=1\n"));
  EXPECT_EQ(sock.next(),
            "READY=1\nSTATUS=Log not reopened: open logs/quippa.log: no such file or directory");
  s.signal(SIGTERM);
  EXPECT_EQ(sock.next(), "STOPPING=1\nSTATUS=Shutting down");
  int status = s.waitExit(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Server plain("", withSite);
  EXPECT_TRUE(std::regex_match(sock.next(), serving(plain.port())));
  plain.signal(SIGTERM);
  status = plain.waitExit(5000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(sock.next(300), "");
}

// WATCHDOG=1 at half of WATCHDOG_USEC while every loop runs its pings. A loop held still (the main
// thread, which runs the first loop, stopped under ptrace while the other threads run on) stops
// them, as does the whole process stopped; both come back when it goes on.
TEST(Notify, WatchdogBeatsOnlyWhileEveryLoopAnswers) {
  NotifySocket sock("@quippa-e2e-watchdog-" + std::to_string(::getpid()));
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}, {"WATCHDOG_USEC", "400000"}};
  Server s("", withSite);
  EXPECT_TRUE(std::regex_match(sock.next(), serving(s.port())));
  // Beats every 200 ms; the windows leave room for a loaded machine.
  auto beats = sock.during(1500);
  EXPECT_GE(count(beats, "WATCHDOG=1"), 2u);
  EXPECT_EQ(count(beats, "WATCHDOG=1"), beats.size());

  if (::ptrace(PTRACE_SEIZE, s.pid(), nullptr, nullptr) != 0) {
    fmt::print("ptrace not permitted here: the stuck loop is left out ({})\n",
               std::strerror(errno));
  } else {
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, s.pid(), nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(s.pid(), &status, __WALL), s.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    // A ping posted before the stop may still have run: one beat more at most, then none.
    (void)sock.during(500);
    EXPECT_EQ(sock.during(1000), std::vector<std::string>{});
    ASSERT_EQ(::ptrace(PTRACE_DETACH, s.pid(), nullptr, nullptr), 0);
    EXPECT_GE(count(sock.during(2000), "WATCHDOG=1"), 2u);
  }

  s.signal(SIGSTOP);
  (void)sock.during(300);
  EXPECT_EQ(sock.during(800), std::vector<std::string>{});
  s.signal(SIGCONT);
  EXPECT_GE(count(sock.during(2000), "WATCHDOG=1"), 2u);
  EXPECT_TRUE(s.exchange(request("GET", "/-/healthy")).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A WATCHDOG_PID that names another process leaves the watchdog to it.
TEST(Notify, WatchdogOfAnotherProcessIsLeftAlone) {
  NotifySocket sock("@quippa-e2e-otherpid-" + std::to_string(::getpid()));
  ScopedEnv env{{"NOTIFY_SOCKET", sock.name()}, {"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}};
  Server s("", withSite);
  EXPECT_TRUE(std::regex_match(sock.next(), serving(s.port())));
  EXPECT_EQ(sock.during(600), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
