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
  return (size + page - 1) / page * page;
}

int64_t MemfdArena::store(std::string_view a, std::string_view b) {
  uint64_t len = regionSize(a.size() + b.size());
  if (len == 0) return -1;
  std::lock_guard lock(mu_);
  if (!fd_) {
    int fd = ::memfd_create("quippa-pages", MFD_CLOEXEC);
    if (fd < 0) return -1;
    fd_.reset(fd);
  }
  // First fit, lowest offset first, so the file stays as short as its use.
  int64_t off = -1;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < len) continue;
    off = static_cast<int64_t>(it->first);
    uint64_t rest = it->second - len;
    uint64_t at = it->first + len;
    free_.erase(it);
    if (rest > 0) free_.emplace(at, rest);
    break;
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
  used_ += len;
  if (n != static_cast<ssize_t>(want)) {
    // Out of memory for the file (or a short write): give the region back.
    releaseLocked(static_cast<uint64_t>(off), len);
    return -1;
  }
  return off;
}

void MemfdArena::release(int64_t offset, uint64_t size) {
  std::lock_guard lock(mu_);
  releaseLocked(static_cast<uint64_t>(offset), regionSize(size));
}

void MemfdArena::releaseLocked(uint64_t off, uint64_t len) {
  ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
              static_cast<off_t>(len));
  used_ -= len;
  // Merge with the free neighbours on either side.
  auto next = free_.lower_bound(off);
  if (next != free_.end() && off + len == next->first) {
    len += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += len;
      return;
    }
  }
  free_.emplace(off, len);
}

uint64_t MemfdArena::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace quippa
