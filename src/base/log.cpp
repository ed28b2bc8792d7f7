/*
 * Forwards the process-wide logging calls to one shared Writer, created on first use. toStderr
 * bypasses it and writes on the calling thread, so its text is not ordered with queued records.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace quippa::log {

namespace {

// Never destroyed: threads may log until the process ends.
Writer& processWriter() {
  static Writer* writer = new Writer();
  return *writer;
}

}  // namespace

void setOutput(int fd, std::string prefix) { processWriter().setOutput(fd, std::move(prefix)); }

void reopen(std::string path, std::function<void(Error)> done) {
  processWriter().reopen(std::move(path), std::move(done));
}

void record(Level level, Clock::time_point when, std::string_view message) {
  processWriter().submit(level, when, message);
}

bool drain(std::chrono::steady_clock::duration bound) {
  // Fixes the deadline once on the steady clock, so changes to the wall clock don't stretch the
  // wait.
  return drainUntil(std::chrono::steady_clock::now() + bound);
}

bool drainUntil(std::chrono::steady_clock::time_point deadline) {
  return processWriter().drainUntil(deadline);
}

uint64_t recordsLost() { return processWriter().lost(); }

void toStderr(Level level, std::string_view text) {
  std::string out;
  if (isJournal(2)) out.append(journalPrefix(level));
  out.append(text);
  std::string_view rest = out;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest; other errors drop
    // what remains.
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quippa::log
