#include "http/budget.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace quippa::http {

namespace {

// Descriptors kept back from connections for the files requests open (a paste being stored, a
// paste and its template, a static file being sent) beyond those held at start.
size_t reserveFor(size_t descriptors) { return 32 + descriptors / 16; }

// The descriptors the process has open, or 0 when they cannot be counted.
size_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the listing's own
}

}  // namespace

ConnBudget::ConnBudget(size_t limit, size_t lists) : limit_(limit) {
  for (size_t i = 0; i < std::max<size_t>(lists, 1); ++i)
    lists_.push_back(std::make_unique<List>());
}

void ConnBudget::raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlimit raised{lim.rlim_max, lim.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);
}

size_t ConnBudget::fromDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t n = static_cast<size_t>(lim.rlim_cur);
  size_t reserve = openDescriptors() + reserveFor(n);
  return n > reserve ? n - reserve : 1;
}

bool ConnBudget::opened() {
  if (open_.fetch_add(1, std::memory_order_relaxed) + 1 <= limit_) return true;
  return evictOldest();
}

ConnBudget::Waiter* ConnBudget::candidate(List& l, Clock::time_point now) {
  Waiter* w = l.waiting.head;
  Waiter* b = l.bodies.head;
  if (b && b->since <= now && (!w || b->since < w->since)) return b;
  return w;
}

bool ConnBudget::evictOldest() {
  // Each list's candidate is its longest-waiting: the oldest of those goes.
  const Clock::time_point now = Clock::now();
  List* oldest = nullptr;
  Clock::time_point since = Clock::time_point::max();
  for (auto& l : lists_) {
    MutexLock lock(l->m);
    if (Waiter* w = candidate(*l, now); w && w->since < since) {
      since = w->since;
      oldest = l.get();
    }
  }
  if (!oldest) return false;
  MutexLock lock(oldest->m);
  Waiter* w =
      candidate(*oldest, now);  // another may have taken its place meanwhile: as good a choice
  if (!w) return false;
  unlink(*oldest, *w);
  w->evicted.store(true, std::memory_order_relaxed);
  // Its owner cannot close the socket while it is listed, so the descriptor is still its own.
  ::shutdown(w->fd, SHUT_RDWR);
  return true;
}

ConnBudget::List& ConnBudget::listFor(Waiter& w, size_t list) {
  const size_t index = list % lists_.size();
  // A waiter listed on another list leaves it under that list's own lock.
  if (w.linked && w.list != index) stopWaiting(w);
  w.list = index;
  return *lists_[index];
}

void ConnBudget::startWaiting(Waiter& w, int fd, size_t list) {
  List& l = listFor(w, list);
  MutexLock lock(l.m);
  if (w.linked) unlink(l, w);
  w.fd = fd;
  w.since = Clock::now();
  w.body = false;
  w.prev = l.waiting.tail;
  w.next = nullptr;
  if (l.waiting.tail) l.waiting.tail->next = &w;
  else l.waiting.head = &w;
  l.waiting.tail = &w;
  w.linked = true;
}

void ConnBudget::startBody(Waiter& w, int fd, size_t list, Clock::time_point behind) {
  List& l = listFor(w, list);
  MutexLock lock(l.m);
  if (w.linked) unlink(l, w);
  w.fd = fd;
  w.since = behind;
  w.body = true;
  // From the tail: bodies of one loop fall behind in about the order they wait.
  Waiter* after = l.bodies.tail;
  while (after && after->since > behind) after = after->prev;
  w.prev = after;
  w.next = after ? after->next : l.bodies.head;
  if (w.next) w.next->prev = &w;
  else l.bodies.tail = &w;
  if (after) after->next = &w;
  else l.bodies.head = &w;
  w.linked = true;
}

void ConnBudget::stopWaiting(Waiter& w) {
  List& l = *lists_[w.list];
  MutexLock lock(l.m);
  if (w.linked) unlink(l, w);
}

void ConnBudget::unlink(List& l, Waiter& w) {
  Chain& c = w.body ? l.bodies : l.waiting;
  if (w.prev) w.prev->next = w.next;
  else c.head = w.next;
  if (w.next) w.next->prev = w.prev;
  else c.tail = w.prev;
  w.prev = w.next = nullptr;
  w.linked = false;
}

}  // namespace quippa::http
