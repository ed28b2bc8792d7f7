// The server's open connections as one whole: how many there are, which of them wait on their
// client, and whether the server is stopping.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>

#include "base/mutex.hpp"

namespace quippa::http {

class Connections {
 public:
  // A connection's place among those that wait on their client: for a next request, or for the
  // client to close after the last reply. Lives in the connection.
  struct Waiting {
    int fd = -1;
    Waiting* prev = nullptr;
    Waiting* next = nullptr;
    bool listed = false;
  };

  void opened() { open_.fetch_add(1); }
  // After stop, the last connection to close calls the `drained` function given there.
  void closed();

  // `w` waits on its client's socket `fd` until waitEnds. A stop shuts the socket's reading side,
  // so that the wait ends as if the client had closed; once stopping, that happens at once.
  void waitBegins(Waiting& w, int fd);
  void waitEnds(Waiting& w);

  // Stops the server's connections: those waiting end, those serving a request finish it and
  // close. `drained` is called once none is left (maybe at once, maybe on the last one's thread).
  // Called from one thread; calls after the first do nothing.
  void stop(std::function<void()> drained);
  bool stopping() const { return stopping_.load(); }

 private:
  // The waiting connections, spread over a few lists by descriptor, so that loops seldom meet on a
  // lock.
  struct Shard {
    Mutex mu;
    Waiting* head GUARDED_BY(mu) = nullptr;
  };
  static constexpr size_t kShards = 16;

  void drain();

  std::atomic<size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drained_{false};
  std::function<void()> onDrained_;  // set before stopping_
  std::array<Shard, kShards> shards_;
};

}  // namespace quippa::http
