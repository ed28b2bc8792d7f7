/*
 * Reads notification settings from the environment and sends state datagrams to the Unix socket
 * they name. Parsing works on plain strings and a process id, apart from the step that reads and
 * then clears the variables, and the notifier builds its address once for later sends.
 */
#include "base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace quippa {

namespace {

// A decimal number of digits only, or nullopt (empty, a sign, other characters, overflow).
std::optional<uint64_t> decimal(std::string_view s) {
  // Nineteen digits stay below 2^64, so the sum cannot wrap; a twenty-digit value is refused even
  // if it would fit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

NotifyEnv parseNotifyEnv(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                         pid_t self) {
  NotifyEnv env;
  std::string_view s = socket ? socket : "";
  // Another kind of address (such as a virtual machine's socket) is not for this process to reach.
  if ((s.size() >= 2 && (s[0] == '/' || s[0] == '@')) && s.size() < sizeof(sockaddr_un::sun_path)) {
    env.socket = s;
  }
  std::optional<uint64_t> usec = decimal(watchdogUsec ? watchdogUsec : "");
  if (!usec || *usec == 0) return env;
  // A watchdog meant for another process leaves the interval unset but keeps the socket; with no
  // pid given, the interval applies.
  if (watchdogPid) {
    std::optional<uint64_t> pid = decimal(watchdogPid);
    if (!pid || *pid != static_cast<uint64_t>(self)) return env;
  }
  env.watchdog = std::chrono::microseconds(*usec);
  return env;
}

NotifyEnv takeNotifyEnv() {
  NotifyEnv env = parseNotifyEnv(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                 std::getenv("WATCHDOG_PID"), ::getpid());
  // Cleared only after parsing, since getenv's pointers refer to the environment; child processes
  // started later do not inherit these.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  return env;
}

Notifier::Notifier(const std::string& socket) {
  if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, socket.size());
  size_t len = offsetof(sockaddr_un, sun_path) + socket.size();
  // The address length marks where an abstract name ends, so a closing NUL would become part of
  // it: "@ab" counts 3 path bytes, "/ab" counts 4.
  if (socket[0] == '@') addr.sun_path[0] = '\0';  // an abstract name: no closing NUL
  else ++len;
  address_.assign(reinterpret_cast<const char*>(&addr), len);
  name_ = socket;
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

Error Notifier::send(std::string_view state) const {
  if (!enabled()) return {};
  // A full receiver gives an error at once instead of blocking the caller.
  ssize_t n = ::sendto(fd_.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(address_.data()),
                       static_cast<socklen_t>(address_.size()));
  if (n < 0) return osError("sendto", name_, errno);
  return {};
}

std::string monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return "MONOTONIC_USEC=" +
         std::to_string(uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000);
}

}  // namespace quippa
