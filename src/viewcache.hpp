// The views' cache: paste.html, paste files and the pages made of them, kept between requests and
// used only while a stat of every file a view reads shows it unchanged. Bounded in bytes, least
// recently used first out, with a shard per thread so that no loop waits on another's lookups.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/filestamp.hpp"
#include "http/reply.hpp"

namespace quippa {

// Which page of a paste a view shows.
enum class PageKind : uint8_t { templ, bare };

// What a cache holds, for tests and load figures.
struct CacheUsage {
  uint64_t bytes = 0;        // everything counted against the bound, arena pages included
  uint64_t arenaBytes = 0;   // pages kept in the arenas' in-memory files
  uint64_t entries = 0;
  uint64_t descriptors = 0;  // the arenas' open files, one per shard at most
  uint64_t hits = 0;         // views answered with a kept page
  uint64_t fills = 0;        // pages built and kept
};

class ViewCache {
 public:
  // A cache of at most `capacity` bytes (0: none) for pages made with `templDir` + "/paste.html".
  // Replies it gives must not outlive it.
  ViewCache(uint64_t capacity, const std::string& templDir);
  ~ViewCache();
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The reply to a view of the paste file `pasteName`: a kept page, or one built afresh, when every
  // file the view reads is a regular file that stats as it did when kept, and reads without error.
  // Otherwise nothing, and the view answers as it would without a cache.
  // With `hit`, it is set to whether the reply is a kept page.
  std::optional<http::Reply> serve(const std::string& pasteName, PageKind kind, bool* hit = nullptr);

  CacheUsage usage() const;
  // The bytes counted against the bound (usage().bytes), read without a lock.
  uint64_t bytes() const { return used_.load(std::memory_order_relaxed); }

  struct Shard;

 private:
  static constexpr size_t kMaxShards = 64;

  Shard& shard();
  // The text of the template that stats as `ts`: kept, or read (and kept when it may be); null
  // when it cannot be read.
  std::shared_ptr<const std::string> templateText(Shard& sh, const FileStamp& ts, const timespec& now);
  // Counts `n` more bytes for `sh` within its share and the whole bound, making room in `sh` by
  // putting out its least recently used entries; false when even an empty shard has no room.
  bool reserve(Shard& sh, uint64_t n);

  const uint64_t capacity_;
  const std::string templPath_;
  std::atomic<uint64_t> used_{0};
  std::atomic<size_t> shardCount_{0};
  std::array<std::atomic<Shard*>, kMaxShards> shards_{};
};

// The process-wide cache, sized by pConf.cacheSize for pConf.templDir at its first use.
ViewCache& viewCache();

}  // namespace quippa
