// Notifications to the service manager that started the process: the datagram protocol of
// sd_notify(3), spoken directly ("READY=1", "STATUS=...", "WATCHDOG=1", one datagram each).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quippa {

// What the service manager asked for through the environment.
struct NotifyEnv {
  std::string socket;  // NOTIFY_SOCKET: a path, or "@" and an abstract name; empty: none
  std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC, or 0 when there is no watchdog for us
};

// Reads the three variables' values (null when unset) for the process `self`: a socket that is
// neither an absolute path nor "@" and a name is no socket; WATCHDOG_USEC must be a decimal number
// above 0, and a WATCHDOG_PID that names another process leaves the watchdog to that one.
NotifyEnv parseNotifyEnv(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                         pid_t self);

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once and removes them from the environment,
// so that no process started later takes them for its own.
NotifyEnv takeNotifyEnv();

// Sends states to the socket of a NotifyEnv. Without a socket it does nothing, so callers need not
// ask. Safe to use from many threads at once.
class Notifier {
 public:
  Notifier() = default;
  // A notifier for `socket` (as NotifyEnv::socket gives it); it opens its own datagram socket.
  explicit Notifier(const std::string& socket);

  bool enabled() const { return fd_.get() >= 0; }
  // Sends `state`, assignments separated by "\n" ("READY=1\nSTATUS=Serving"), as one datagram.
  // Never waits: when the manager's queue is full the datagram is lost and the error returned.
  Error send(std::string_view state) const;

 private:
  UniqueFd fd_;
  std::string address_;  // the sockaddr_un bytes to send to
  std::string name_;     // the socket as NOTIFY_SOCKET named it, for error texts
};

// "MONOTONIC_USEC=" and the monotonic clock now in microseconds, as RELOADING=1 wants beside it.
std::string monotonicUsec();

}  // namespace quippa
