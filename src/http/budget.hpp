// The descriptors connections may take: the process's limit less a reserve for files and the log.
// When connections would pass it, those waiting for a request to start go first, longest-waiting
// first, so that a crowd of idle or silent sockets never locks a new client out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quippa::http {

class ConnBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection's place among those waiting for a request; it belongs to one list (its loop's).
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    Clock::time_point since{};
    int fd = -1;
    size_t list = 0;
    bool linked = false;
    std::atomic<bool> evicted{false};  // shut down to make room: closed without a word
  };

  // `limit` connections at most, waiting ones kept in `lists` lists (one per loop, so that loops
  // do not contend).
  ConnBudget(size_t limit, size_t lists);

  // The connections the descriptor limit leaves room for once a reserve for files, the log and the
  // loops is set aside; raises the soft limit to the hard one first.
  static size_t fromDescriptorLimit();

  // Counts an accepted connection; when that passes the limit, the longest-waiting connection is
  // shut down. Returns false when none could be.
  bool opened();
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Shuts down the longest-waiting connection; false when none waits.
  bool evictOldest();

  // `w` waits for a request on socket `fd` from now on, in list `list`.
  void startWaiting(Waiter& w, int fd, size_t list);
  // `w` no longer waits (its request began, or it closes). Safe to call when it does not wait.
  void stopWaiting(Waiter& w);

 private:
  struct List {
    std::mutex m;
    Waiter* head = nullptr;  // the longest-waiting
    Waiter* tail = nullptr;
  };
  static void unlink(List& l, Waiter& w);

  size_t limit_;
  std::atomic<size_t> open_{0};
  std::vector<std::unique_ptr<List>> lists_;
};

}  // namespace quippa::http
