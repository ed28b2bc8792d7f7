// A log's writer: records are queued without waiting and written, in order, by a thread of the
// writer's own, so a slow or stuck output (a socket nobody reads, a hung network file system)
// costs records, counted, and never the threads that log. One writer per log file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/journal.hpp"
#include "base/logqueue.hpp"
#include "base/mutex.hpp"

namespace quippa::log {

// Opens the log file `path` for appending, creating it with mode 0600; the descriptor, or -1 and
// the open error. "/dev/stderr" and "/dev/stdout" on a socket, which fails with ENXIO, give
// descriptor 2 or 1 itself while it is open.
Result<int> openFile(const std::string& path);

// Formats `message` into `out` as one record stamped with `when`: prefix, local
// "YYYY/MM/DD HH:MM:SS.uuuuuu", a blank, the message and a line feed unless it already ends in one.
void formatRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message);

class Writer {
 public:
  // The queue's bound in record bytes: what the writer may hold back, so what a SIGKILL may lose.
  static constexpr size_t kDefaultBound = size_t{1} << 20;

  // How records are written: stamped with their time and prefixed (the log), or as they are, each
  // a line of its own (a file another program parses, as the access log): then no journal
  // priority and no count of lost records goes into it either; lost() still counts them. After each
  // write the writer lets records gather (a plain one a few milliseconds, a stamped one one) rather
  // than being woken for each.
  enum class Style : uint8_t { stamped, plain };

  // Starts the writer's thread; records go to standard error, without a prefix, until setOutput.
  explicit Writer(size_t bound = kDefaultBound, Style style = Style::stamped);
  // Writes what is queued, then stops the thread (waiting for a write under way).
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Records queued after this go to `fd` (kept open, never closed by the writer) with `prefix`.
  void setOutput(int fd, std::string prefix) EXCLUDES(mu_);
  // Opens `path` afresh, on the writer's thread, after the records queued so far: on success it is
  // the output and the previous one is closed (unless it is a standard stream); on failure the
  // output stays. `done`, when set, is then called on the writer's thread with the open's error.
  void reopen(std::string path, std::function<void(Error)> done = {}) EXCLUDES(mu_);

  // Queues one record; when the queue is full the record is lost and counted. Never waits for the
  // output. A record is written whole or not at all, and the first record written after a loss is
  // preceded by one "N log records lost".
  void submit(Level level, Clock::time_point when, std::string_view message) EXCLUDES(mu_);

  // Waits until what was queued before the call is written (or given up), or `deadline` passes;
  // false in the second case.
  bool drainUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Records lost since the writer started (each once).
  uint64_t lost() const { return lostTotal_.load(std::memory_order_relaxed); }

 private:
  using Command = std::function<void()>;
  struct Pending;  // one write being built

  void run() EXCLUDES(mu_);
  bool startThread();
  void writeHere();
  // Writes what the queue holds, on the calling thread; false when it held nothing.
  bool writeOnce() REQUIRES(writeMu_) EXCLUDES(mu_);
  void queueCommand(Command c) EXCLUDES(mu_);
  void process(std::string_view taken, std::vector<Command>& commands, bool countDue);
  void begin(Pending& p);
  void flush(Pending& p);
  size_t writeOut(std::string_view data);
  bool takeBack(size_t written);
  void adopt(int fd);
  void appendRecord(std::string& out, Level level, Clock::time_point when,
                    std::string_view message);

  Mutex mu_;
  CondVar wake_;     // the writer's thread waits here for work
  CondVar drained_;  // drainUntil waits here
  RecordQueue queue_ GUARDED_BY(mu_);
  std::vector<Command> commands_ GUARDED_BY(mu_);  // one per mark in the queue, in order
  uint64_t queued_ GUARDED_BY(mu_) = 0;            // records and commands queued since the start
  uint64_t written_ GUARDED_BY(mu_) = 0;           // of those, written or given up
  bool idle_ GUARDED_BY(mu_) = false;              // the thread waits on wake_
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> lostTotal_{0};

  const Style style_;

  // The writing thread's own (under writeMu_).
  int fd_ = 2;
  std::string prefix_;
  bool journal_ = false;        // fd_ is the journal's stream: records begin with their priority
  bool joinable_ = true;        // records may share a write (not so on a datagram socket)
  bool openLine_ = false;       // the output ends in a cut record that could not be taken back
  uint64_t unreported_ = 0;     // records lost since the last count written
  std::time_t stampSecs_ = -1;  // the second whose stamp stampText_ holds
  char stampText_[20] = {};

  Mutex startMu_;
  std::atomic<bool> started_{false};
  std::thread thread_;
  // One write at a time: the writer's thread, or whichever thread logs while it has none.
  Mutex writeMu_;
  std::string taken_;
};

}  // namespace quippa::log
