// The descriptors connections may take: the process's limit less those it holds at start and a
// reserve for the files requests open. When a new connection would pass it, the connection that
// has kept the server waiting longest goes first: one idle, silent, part-way through a head, or
// sending its body slower than the allowance. A connection the server is working for (a handler
// running, a reply being sent, a body arriving at pace) is never chosen; when none can go, the new
// connection is closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>
#include "base/mutex.hpp"

namespace quippa::http {

class ConnBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection's place among those that may be shed; it belongs to one list (its loop's).
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    Clock::time_point since{};  // from when it may be shed: the longest-waiting goes first
    int fd = -1;
    size_t list = 0;
    bool body = false;  // in its list's bodies, kept in order of `since`
    bool linked = false;
    std::atomic<bool> evicted{false};  // shut down to make room: closed without a word
  };

  // `limit` connections at most, those that may be shed kept in `lists` lists (one per loop, so
  // that loops do not contend).
  ConnBudget(size_t limit, size_t lists);

  // Raises the soft descriptor limit to the hard one; done before anything else is opened.
  static void raiseDescriptorLimit();
  // The connections the descriptor limit leaves room for, less the descriptors open now (the loops,
  // the listener, the log) and a reserve for the files requests open.
  static size_t fromDescriptorLimit();

  // Counts an accepted connection; when that passes the limit, the longest-waiting connection that
  // may be shed is shut down. Returns false when none could be: the caller closes the new one at
  // once (and counts it closed).
  bool opened();
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Shuts down the longest-waiting connection that may be shed; false when there is none.
  bool evictOldest();

  // `w` waits on its client on socket `fd` from now on, in list `list`: for a request or the rest
  // of its head, or for the client to close.
  void startWaiting(Waiter& w, int fd, size_t list);
  // `w` waits for more of a body, which falls behind the allowed pace at `behind`: from then on it
  // may be shed.
  void startBody(Waiter& w, int fd, size_t list, Clock::time_point behind);
  // `w` no longer waits. Safe to call when it does not wait, from the connection's own thread.
  void stopWaiting(Waiter& w);

 private:
  struct Chain {
    Waiter* head = nullptr;  // the earliest `since`
    Waiter* tail = nullptr;
  };
  struct List {
    Mutex m;
    Chain waiting GUARDED_BY(m);  // in the order they began to wait, so in order of `since`
    Chain bodies GUARDED_BY(m);   // in order of `since`, which may lie ahead
  };
  // The list's connection that may be shed at `now` with the earliest `since`, or null.
  static Waiter* candidate(List& l, Clock::time_point now) REQUIRES(l.m);
  static void unlink(List& l, Waiter& w) REQUIRES(l.m);
  // The list `w` goes on for `list`, once it has left any other (from its own thread).
  List& listFor(Waiter& w, size_t list);

  size_t limit_;
  std::atomic<size_t> open_{0};
  std::vector<std::unique_ptr<List>> lists_;
};

}  // namespace quippa::http
