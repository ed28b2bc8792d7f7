// The pieces of the log's writer that do no I/O: the bounded queue of records on their way out,
// and what a write cut short leaves of the records it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/journal.hpp"

namespace quippa::log {

using Clock = std::chrono::system_clock;

// Records in the order they were logged, packed into one buffer, with marks between them where the
// writer is to act (a new output). Bounded in record bytes: a record counts its message and the
// stamp and line feed around it, and counts until its write is done, so queued and in-flight
// records together stay within the bound. Not locked: the writer guards it.
class RecordQueue {
 public:
  // What a record adds to its message on the way out: prefix, stamp, blank and line feed, about.
  static constexpr size_t kRecordOverhead = 40;

  explicit RecordQueue(size_t bound) : bound_(bound) {}

  // Appends a record; false, and the record counted lost, when it would take the queue over its
  // bound.
  bool push(Level level, Clock::time_point when, std::string_view message);
  // Appends a mark; never refused.
  void pushMark();

  // Whether there is nothing to take: no record, no mark, no loss to report.
  bool empty() const { return queued_.empty() && lost_ == 0; }
  // Moves what is queued into `out` (its old contents dropped, its storage reused for the queue)
  // and returns the records lost since the last take. What was taken counts against the bound
  // until `release`.
  uint64_t take(std::string& out);
  // The records taken last are written (or given up).
  void release() { inFlight_ = 0; }
  // Record bytes queued or in flight.
  size_t bytes() const { return bytes_ + inFlight_; }

  // One entry of a taken buffer: a record, or a mark (`mark` set, the rest empty).
  struct Entry {
    bool mark = false;
    Level level = Level::info;
    Clock::time_point when;
    std::string_view message;
  };
  // Calls `fn` with each entry of `taken`, in order.
  template <class Fn>
  static void forEach(std::string_view taken, Fn&& fn) {
    while (!taken.empty()) {
      Entry e;
      taken = decode(taken, e);
      fn(e);
    }
  }

 private:
  static std::string_view decode(std::string_view in, Entry& e);

  size_t bound_;
  std::string queued_;
  size_t bytes_ = 0;
  size_t inFlight_ = 0;
  uint64_t lost_ = 0;
};

// One write's bytes, as pieces: a line feed that ends a record cut before, the count of records
// lost, records.
struct Piece {
  enum class Kind : uint8_t { lineEnd, count, record };
  Kind kind;
  size_t end;  // offset just past the piece
};

// What a write that took `written` bytes of `pieces` leaves: the records that did not go out whole
// are lost; the piece cut part-way starts at `cutStart` (== `written` when no piece was cut).
struct WriteOutcome {
  uint64_t lost = 0;       // records (count records aside) not written whole
  bool countOut = false;   // a count record went out whole
  bool lineEnded = false;  // the leading line feed went out
  size_t cutStart = 0;
};
WriteOutcome settleWrite(const std::vector<Piece>& pieces, size_t written);

}  // namespace quippa::log
