// The access log: one line per answered request, in the combined format that web servers write and
// log readers parse, then the paste's ID and the time taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logwriter.hpp"
#include "http/answered.hpp"

namespace quippa {

// Appends `s` to `out` with every byte outside printable ASCII, and `"` and `\`, written as \xHH
// (upper-case hex), so a field can neither end its quotes nor forge a line.
void appendLogEscaped(std::string& out, std::string_view s);

// Appends "[DD/Mon/YYYY:HH:MM:SS +hhmm]" of `secs` in local time, with the zone's offset.
void appendAccessTime(std::string& out, std::time_t secs);

// The fields of one line.
struct AccessFields {
  std::string_view client;  // the address, without port or brackets
  std::time_t when = 0;
  std::string_view requestLine;  // as it came; escaped here
  unsigned status = 0;
  uint64_t bodyBytes = 0;
  std::string_view referer;    // empty: "-"
  std::string_view userAgent;  // empty: "-"
  std::string_view id;         // empty: "-"
  std::chrono::steady_clock::duration elapsed{};
};

// Appends one line, line feed included:
// `client - - [time] "request" status bytes "referer" "agent" id=ID rt=S.sss`.
void appendAccessLine(std::string& out, const AccessFields& f);

// The client's address in `peer` or an X-Forwarded-For entry (as clientAddress gives it): without
// its port and without the brackets around an IPv6 address.
std::string_view hostOnly(std::string_view address);

// An access log file, written by a writer thread of its own: a loop that logs never waits on it.
class AccessLog {
 public:
  // Opens `path` for appending (created with mode 0600); the open error when it cannot be.
  static Result<std::unique_ptr<AccessLog>> open(const std::string& path);

  // Queues the line of `a`, its client as pConf.trustedProxies resolves it. A line that finds the
  // queue full is lost and counted.
  void record(const http::Answered& a);
  // Opens the file afresh by name after the lines queued so far; `done` is called on the writer's
  // thread with the open's error (the file stays as it was on one).
  void reopen(std::function<void(Error)> done);
  // Waits until the lines queued so far are written, or `deadline` passes.
  bool drainUntil(std::chrono::steady_clock::time_point deadline) {
    return writer_.drainUntil(deadline);
  }
  // Lines lost since the log was opened.
  uint64_t lost() const { return writer_.lost(); }

 private:
  explicit AccessLog(std::string path)
      : writer_(log::Writer::kDefaultBound, log::Writer::Style::plain), path_(std::move(path)) {}

  log::Writer writer_;
  std::string path_;
};

}  // namespace quippa
