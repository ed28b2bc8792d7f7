#include "http/budget.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace quippa::http {

namespace {

// Descriptors kept back from connections: the loops' own, the listener, the log and standard
// streams, and the files requests open (a paste and its template, a static file being sent).
size_t reserveFor(size_t descriptors) { return 32 + descriptors / 16; }

}  // namespace

ConnBudget::ConnBudget(size_t limit, size_t lists) : limit_(limit) {
  for (size_t i = 0; i < std::max<size_t>(lists, 1); ++i) lists_.push_back(std::make_unique<List>());
}

size_t ConnBudget::fromDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SIZE_MAX;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = lim.rlim_max;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t n = static_cast<size_t>(lim.rlim_cur);
  size_t reserve = reserveFor(n);
  return n > reserve ? n - reserve : 1;
}

bool ConnBudget::opened() {
  if (open_.fetch_add(1, std::memory_order_relaxed) + 1 <= limit_) return true;
  return evictOldest();
}

bool ConnBudget::evictOldest() {
  // The lists' heads are their longest-waiting: the oldest of those goes.
  List* oldest = nullptr;
  Clock::time_point since = Clock::time_point::max();
  for (auto& l : lists_) {
    std::lock_guard lock(l->m);
    if (l->head && l->head->since < since) {
      since = l->head->since;
      oldest = l.get();
    }
  }
  if (!oldest) return false;
  std::lock_guard lock(oldest->m);
  Waiter* w = oldest->head;  // another may have taken its place meanwhile: as good a choice
  if (!w) return false;
  unlink(*oldest, *w);
  w->evicted.store(true, std::memory_order_relaxed);
  // Its owner cannot close the socket while it is listed, so the descriptor is still its own.
  ::shutdown(w->fd, SHUT_RDWR);
  return true;
}

void ConnBudget::startWaiting(Waiter& w, int fd, size_t list) {
  List& l = *lists_[list % lists_.size()];
  std::lock_guard lock(l.m);
  if (w.linked) unlink(*lists_[w.list], w);
  w.fd = fd;
  w.list = list % lists_.size();
  w.since = Clock::now();
  w.prev = l.tail;
  w.next = nullptr;
  if (l.tail) l.tail->next = &w;
  else l.head = &w;
  l.tail = &w;
  w.linked = true;
}

void ConnBudget::stopWaiting(Waiter& w) {
  List& l = *lists_[w.list];
  std::lock_guard lock(l.m);
  if (w.linked) unlink(l, w);
}

void ConnBudget::unlink(List& l, Waiter& w) {
  if (w.prev) w.prev->next = w.next;
  else l.head = w.next;
  if (w.next) w.next->prev = w.prev;
  else l.tail = w.prev;
  w.prev = w.next = nullptr;
  w.linked = false;
}

}  // namespace quippa::http
