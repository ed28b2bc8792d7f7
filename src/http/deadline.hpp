// A connection's time limit: one steady timer, re-armed by moving the deadline, that interrupts the
// socket's waits when the deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace quippa::http {

// What an expiry stops: only reads (the server still has something to say), reads and writes, or
// the whole connection, unsent bytes dropped (a reset rather than a close).
enum class Interrupt { reads, all, abort };

// Arming costs a store in the usual case: the timer's wait is kept and only moved when a deadline
// comes earlier than the wait's end. Every call is made on the connection's own loop thread.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` is the connection's socket, shut down (never closed) on expiry.
  Deadline(boost::asio::io_context::executor_type ex, int fd);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Expires at `at`: the socket is then shut down as `what` says and expired() turns true.
  void armAt(Clock::time_point at, Interrupt what);
  // No limit until armed again.
  void disarm();
  bool expired() const;

  struct State;  // shared with the timer's pending wait, which may outlive the connection

 private:
  std::shared_ptr<State> s_;
};

// The most a transfer of `bytes` may take in all: `floor`, or its length at 1 KiB/s when longer.
inline std::chrono::seconds transferAllowance(std::chrono::seconds floor, uint64_t bytes) {
  auto byRate = std::chrono::seconds(static_cast<int64_t>(bytes / 1024));
  return byRate > floor ? byRate : floor;
}

}  // namespace quippa::http
