#include "http/connections.hpp"

#include <sys/socket.h>

namespace quippa::http {

void Connections::closed() {
  if (open_.fetch_sub(1) == 1 && stopping_.load()) drain();
}

void Connections::waitBegins(Waiting& w, int fd) {
  Shard& s = shards_[static_cast<size_t>(fd) % kShards];
  MutexLock lock(s.mu);
  w.fd = fd;
  if (stopping_.load()) {
    ::shutdown(fd, SHUT_RD);
    return;
  }
  w.prev = nullptr;
  w.next = s.head;
  if (s.head) s.head->prev = &w;
  s.head = &w;
  w.listed = true;
}

void Connections::waitEnds(Waiting& w) {
  Shard& s = shards_[static_cast<size_t>(w.fd) % kShards];
  MutexLock lock(s.mu);
  if (!w.listed) return;
  if (w.prev) w.prev->next = w.next;
  else s.head = w.next;
  if (w.next) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
  w.listed = false;
}

void Connections::stop(std::function<void()> drained) {
  if (stopping_.load()) return;
  onDrained_ = std::move(drained);
  stopping_.store(true);
  // A wait that begins from here on shuts its own socket; those under way are shut here. The
  // kernel only marks the sockets: each wait ends on its own connection's thread.
  for (Shard& s : shards_) {
    MutexLock lock(s.mu);
    for (Waiting* w = s.head; w; w = w->next) ::shutdown(w->fd, SHUT_RD);
  }
  if (open_.load() == 0) drain();
}

void Connections::drain() {
  if (!drained_.exchange(true)) onDrained_();
}

}  // namespace quippa::http
