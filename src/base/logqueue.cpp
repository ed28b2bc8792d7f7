/*
 * Packs log records and marks into one byte buffer, hands it over whole by swapping, and unpacks
 * it entry by entry; a separate function settles what a short write left. Bytes taken count
 * against the bound until release, so a push can still be refused after a take.
 */
#include "base/logqueue.hpp"

#include <cstring>

namespace quippa::log {

namespace {

// An entry's header: its kind (0: a mark, else the record's level), its stamp in microseconds,
// its message's length.
struct Header {
  uint8_t kind;
  int64_t micros;
  uint32_t length;
};

}  // namespace

bool RecordQueue::push(Level level, Clock::time_point when, std::string_view message) {
  size_t cost = message.size() + kRecordOverhead;
  // Reaching the bound exactly is accepted: with a bound of 100, a 60-byte message costs 100 and
  // fits an empty queue, a 61-byte one is lost.
  if (message.size() > UINT32_MAX || bytes() + cost > bound_) {
    ++lost_;
    return false;
  }
  Header h{static_cast<uint8_t>(level),
           std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count(),
           static_cast<uint32_t>(message.size())};
  queued_.append(reinterpret_cast<const char*>(&h), sizeof h);
  queued_.append(message);
  bytes_ += cost;
  return true;
}

void RecordQueue::pushMark() {
  Header h{0, 0, 0};
  queued_.append(reinterpret_cast<const char*>(&h), sizeof h);
}

uint64_t RecordQueue::take(std::string& out) {
  out.clear();
  out.swap(queued_);
  inFlight_ += bytes_;
  bytes_ = 0;
  uint64_t lost = lost_;
  lost_ = 0;
  return lost;
}

std::string_view RecordQueue::decode(std::string_view in, Entry& e) {
  Header h;
  std::memcpy(&h, in.data(), sizeof h);
  in.remove_prefix(sizeof h);
  e.mark = h.kind == 0;
  e.level = static_cast<Level>(h.kind);
  e.when = Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(h.micros)));
  e.message = in.substr(0, h.length);
  in.remove_prefix(h.length);
  return in;
}

WriteOutcome settleWrite(const std::vector<Piece>& pieces, size_t written) {
  WriteOutcome o;
  o.cutStart = written;
  size_t start = 0;
  for (const Piece& p : pieces) {
    if (p.end <= written) {
      if (p.kind == Piece::Kind::count) o.countOut = true;
      if (p.kind == Piece::Kind::lineEnd) o.lineEnded = true;
    } else {
      // Only the cut piece starts before the written count: records ending at 10, 30 and 50 with
      // 20 written give a cutStart of 10 and two lost.
      if (start < written) o.cutStart = start;
      if (p.kind == Piece::Kind::record) ++o.lost;
    }
    start = p.end;
  }
  return o;
}

}  // namespace quippa::log
