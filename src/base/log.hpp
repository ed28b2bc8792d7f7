// The process-wide logger: a prefix, a local date and time to the microsecond, and one write per
// record under one lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace quippa::log {

using Clock = std::chrono::system_clock;

// Points the process-wide logger at `fd` (kept open, never closed) with `prefix`. Before this is
// called records go to standard error without a prefix.
void setOutput(int fd, std::string prefix);

// Opens the log file `path` for appending, creating it with mode 0600; the descriptor, or -1 and
// the open error. "/dev/stderr" and "/dev/stdout" on a socket, which fails with ENXIO, give
// descriptor 2 or 1 itself while it is open.
Result<int> openFile(const std::string& path);

// Makes a fresh open of `path` the output and closes the previous one (unless it is a standard
// stream). When the open fails the output stays as it was and the error is returned.
Error reopen(const std::string& path);

// Writes one record stamped with `when`: prefix, local "YYYY/MM/DD HH:MM:SS.uuuuuu", a blank, the
// message and a newline unless it already ends with one. One write(2) per record (more only to
// finish a short one), under a lock. A record is written whole or not at all: what a failed write left is cut off again (or, where
// that is impossible, ended with a line feed), and the next record that is written is preceded by
// one "N log records lost".
void record(Clock::time_point when, std::string_view message);

// Records lost since the process started (each lost record once).
uint64_t recordsLost();

// Formats `message` into `out` as one record stamped with `when` (no I/O; `record` uses it).
void formatRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message);

// The logger's call: the stamp is taken first, before formatting and before the lock is awaited.
template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  auto when = Clock::now();
  record(when, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quippa::log
