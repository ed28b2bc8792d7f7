// An anonymous in-memory file that keeps byte ranges for sending with sendfile: regions of whole
// pages, written once and never changed while they are kept, handed back page-exactly.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/mutex.hpp"

namespace quippa {

class MemfdArena {
 public:
  // An arena that grows up to `limit` bytes; it opens its file at the first store.
  explicit MemfdArena(uint64_t limit) : limit_(limit) {}
  MemfdArena(const MemfdArena&) = delete;
  MemfdArena& operator=(const MemfdArena&) = delete;

  // The bytes a region for `size` bytes takes: `size` rounded up to whole pages.
  static uint64_t regionSize(uint64_t size);

  // Writes `a` then `b` into a free region and returns its offset, or -1 when no region is free
  // (or the file cannot be made or written).
  int64_t store(std::string_view a, std::string_view b);

  // Gives the region of `size` bytes (as passed to store) at `offset` back. Its pages leave the
  // file at once, so the bytes a sendfile already queued keep their pages, and new stores get
  // new ones. Safe from any thread.
  void release(int64_t offset, uint64_t size);

  // The descriptor to send from (-1 before the first store).
  int fd() const { return fd_.get(); }
  // Bytes in regions given out and not handed back.
  uint64_t used() const;

 private:
  void releaseLocked(uint64_t off, uint64_t len) REQUIRES(mu_);
  void addFree(uint64_t off, uint64_t len) REQUIRES(mu_);

  const uint64_t limit_;
  mutable Mutex mu_;
  UniqueFd fd_;  // opened under mu_ at the first store, by the thread that then sends from it
  uint64_t end_ GUARDED_BY(mu_) = 0;  // the file's high-water mark
  uint64_t used_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, uint64_t> free_
      GUARDED_BY(mu_);  // offset -> length of free regions below end_
  std::set<std::pair<uint64_t, uint64_t>> bySize_ GUARDED_BY(mu_);  // the same as (length, offset)
};

}  // namespace quippa
