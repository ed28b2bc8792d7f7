/*
 * Hands out page-aligned regions of a memfd, reusing the smallest free one that fits before
 * raising the file's high-water mark. Free regions sit in two indexes, by offset for merging and
 * by length for fitting, which must change together under the mutex.
 */
#include "base/memfd_arena.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quippa {

namespace {

uint64_t pageSize() {
  static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

uint64_t MemfdArena::regionSize(uint64_t size) {
  uint64_t page = pageSize();
  // With 4096-byte pages, 5000 becomes 8192, and 0 stays 0, which store refuses.
  return (size + page - 1) / page * page;
}

int64_t MemfdArena::store(std::string_view a, std::string_view b) {
  uint64_t len = regionSize(a.size() + b.size());
  if (len == 0) return -1;
  MutexLock lock(mu_);
  if (!fd_) {
    int fd = ::memfd_create("quippa-pages", MFD_CLOEXEC);
    if (fd < 0) return -1;
    fd_.reset(fd);
  }
  // Best fit: the smallest free region that holds it.
  int64_t off = -1;
  if (auto it = bySize_.lower_bound({len, 0}); it != bySize_.end()) {
    auto [have, at] = *it;
    off = static_cast<int64_t>(at);
    bySize_.erase(it);
    free_.erase(at);
    if (have > len) addFree(at + len, have - len);
  }
  if (off < 0) {
    if (end_ + len > limit_) return -1;
    off = static_cast<int64_t>(end_);
    end_ += len;
  }
  iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  size_t want = a.size() + b.size();
  ssize_t n;
  do {
    n = ::pwritev(fd_.get(), v, 2, off);
  } while (n < 0 && errno == EINTR);
  // Counted before the result is checked, because releaseLocked subtracts the same length on
  // failure; the region then joins the free ones, even when it came from raising the high-water
  // mark.
  used_ += len;
  if (n != static_cast<ssize_t>(want)) {
    // Out of memory for the file (or a short write): give the region back.
    releaseLocked(static_cast<uint64_t>(off), len);
    return -1;
  }
  return off;
}

void MemfdArena::release(int64_t offset, uint64_t size) {
  MutexLock lock(mu_);
  releaseLocked(static_cast<uint64_t>(offset), regionSize(size));
}

void MemfdArena::releaseLocked(uint64_t off, uint64_t len) {
  ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
              static_cast<off_t>(len));
  used_ -= len;
  // Merge with the free neighbours on either side.
  auto next = free_.lower_bound(off);
  // Freeing 4096 bytes at 4096, between free regions at 0 and 8192 of that same length, leaves one
  // of 12288 bytes at 0. Each neighbour must leave both indexes under its old length before the
  // merged region is added.
  if (next != free_.end() && off + len == next->first) {
    len += next->second;
    bySize_.erase({next->second, next->first});
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      off = prev->first;
      len += prev->second;
      bySize_.erase({prev->second, prev->first});
      free_.erase(prev);
    }
  }
  addFree(off, len);
}

void MemfdArena::addFree(uint64_t off, uint64_t len) {
  free_.emplace(off, len);
  bySize_.emplace(len, off);
}

uint64_t MemfdArena::used() const {
  MutexLock lock(mu_);
  return used_;
}

}  // namespace quippa
