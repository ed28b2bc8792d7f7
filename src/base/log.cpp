#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace quippa::log {

namespace {

std::mutex mu;
int outFd = 2;
std::string outPrefix;

// localtime_r takes a process-wide lock; each thread renders a second's stamp once and reuses it.
void stampSeconds(std::time_t secs, char (&out)[20]) {
  thread_local std::time_t cachedSecs = -1;
  thread_local char cached[20];
  if (secs != cachedSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  std::copy(std::begin(cached), std::end(cached), out);
}

}  // namespace

void setOutput(int fd, std::string prefix) {
  std::lock_guard lock(mu);
  outFd = fd;
  outPrefix = std::move(prefix);
}

void formatRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  char stamp[20];
  stampSeconds(secs, stamp);
  out.clear();
  out.reserve(prefix.size() + 28 + message.size() + 1);
  out.append(prefix);
  out.append(stamp, 19);
  fmt::format_to(std::back_inserter(out), ".{:06d} ", frac);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

void record(Clock::time_point when, std::string_view message) {
  thread_local std::string buf;
  std::lock_guard lock(mu);
  formatRecord(buf, outPrefix, when, message);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(outFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quippa::log
