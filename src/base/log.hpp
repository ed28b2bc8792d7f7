// The process-wide logger: a prefix, a local date and time to the microsecond, records written in
// order by one writer thread (logwriter.hpp), each with its priority for the journal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/journal.hpp"
#include "base/logwriter.hpp"

namespace quippa::log {

// How long start-up (before accepting) and an exit other than an orderly stop wait at most for
// the records logged so far to go out.
inline constexpr std::chrono::seconds kDrainWait{1};

// Points the process-wide logger at `fd` (kept open, never closed) with `prefix`, after the records
// logged so far. Before this is called records go to standard error without a prefix.
void setOutput(int fd, std::string prefix);

// Makes a fresh open of `path` the output, after the records logged so far, and closes the
// previous one (unless it is a standard stream); when the open fails the output stays as it was.
// Done on the writer's thread, never waiting on the caller's; `done` is then called there with the
// open's error.
void reopen(std::string path, std::function<void(Error)> done = {});

// Queues one record stamped with `when` at `level`. Never waits for the output: when the queue is
// full the record is lost, counted, and reported before the next record written ("N log records
// lost"). A record is written whole or not at all.
void record(Level level, Clock::time_point when, std::string_view message);

// Waits until the records logged so far are written, at most `bound`; false when time ran out.
bool drain(std::chrono::steady_clock::duration bound);
// The same, up to `deadline`.
bool drainUntil(std::chrono::steady_clock::time_point deadline);

// Records lost since the process started (each lost record once).
uint64_t recordsLost();

// Writes `text` to standard error at once, beginning with the journal's prefix for `level` when
// standard error is the journal: for what is said before the log is open.
void toStderr(Level level, std::string_view text);

// The logger's calls, one per level: a failure (a store that failed, a listener's error), a
// warning (something wrong that the server works around), anything else. The stamp is taken
// first, before formatting.
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  auto when = Clock::now();
  record(Level::error, when, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  auto when = Clock::now();
  record(Level::warn, when, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  auto when = Clock::now();
  record(Level::info, when, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void at(Level level, fmt::format_string<Args...> format, Args&&... args) {
  auto when = Clock::now();
  record(level, when, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quippa::log
