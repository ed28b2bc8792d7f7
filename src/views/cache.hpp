// The views' cache: paste.html, paste files and the pages made of them, kept between requests and
// used only while a stat of every file a view reads shows it unchanged. Bounded in bytes, least
// recently used first out, with a shard per event loop: a shard is read and written only on its
// own loop, so no loop waits on another's lookups.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/filestamp.hpp"
#include "http/reply.hpp"
#include "paste.hpp"
#include "views/view.hpp"

namespace quippa {

// What a cache holds, for tests and load figures.
struct CacheUsage {
  uint64_t bytes = 0;        // everything counted against the bound, arena pages included
  uint64_t arenaBytes = 0;   // pages kept in the arenas' in-memory files
  uint64_t entries = 0;
  uint64_t descriptors = 0;  // the arenas' open files, one per shard at most
  uint64_t hits = 0;         // views answered with a kept page
  uint64_t fills = 0;        // pages built and kept
};

// One view on its way through the cache, in three steps: looked up in its loop's shard (on the
// loop), its files checked and read (file work: where the views' file work runs, touching no
// shard), and its page, built on the loop, kept there.
struct CachedView {
  std::string pasteName;
  View kind = View::page;
  size_t loop = 0;
  timespec now{};  // before any file was looked at

  // Looked up. A view not `known` is a page missed for the first time in a while: nothing of its
  // paste is checked or kept.
  bool known = false;
  std::shared_ptr<const http::SharedBody> page;
  FileStamp pageStamp, pageTemplStamp;
  std::shared_ptr<const Paste> paste;
  FileStamp pasteStamp;
  std::shared_ptr<const FileBytes> templ;
  FileStamp templStamp;

  // Checked and read. On a hit `page` is the reply; else the paste (`paste`, or `fresh` when
  // `pasteRead`) and (template pages) `templ` are what the page is built from, unless `pasteErr` or
  // `templFailed` says why there is none. A paste read afresh is held by value: it is shared only
  // when it is kept.
  bool hit = false;
  bool pasteRead = false, pasteGone = false, templRead = false, templFailed = false;
  Paste fresh;
  Error pasteErr;
  bool pageFailed = false;  // built, but refused (too large): nothing of the page is kept
};

class ViewCache {
 public:
  // A cache of at most `capacity` bytes (0: none; every view then reads its files and keeps
  // nothing) for pages made with `templDir` + "/paste.html". Replies it gives must not outlive it.
  ViewCache(uint64_t capacity, const std::string& templDir);
  ~ViewCache();
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // Step 1, on the view's loop: what the loop's shard holds for the view.
  void lookUp(CachedView& v);
  // Step 2, file work: stats every file the view reads and reads what is not kept as it stats now.
  // Touches no shard, so it may run on any thread.
  void readFiles(CachedView& v) const;
  // Step 3, on the view's loop: the reply carrying `page`, built from what step 2 gave, kept with
  // whatever was read when the files' times are well behind `v.now`.
  http::Reply keep(CachedView& v, std::string page);

  CacheUsage usage() const;
  // The bytes counted against the bound (usage().bytes), read without a lock.
  uint64_t bytes() const { return used_.load(std::memory_order_relaxed); }

  struct Shard;

 private:
  static constexpr size_t kMaxShards = 256;

  // The shard of `loop`, made on first use (never in a cache of size 0). Loops past kMaxShards share
  // one, under its lock.
  Shard& shard(size_t loop);
  void keepTemplate(Shard& sh, const CachedView& v);
  void keepPaste(Shard& sh, CachedView& v);
  std::shared_ptr<const http::SharedBody> keepPage(Shard& sh, const CachedView& v, std::string& page);
  // Counts `n` more bytes for `sh` within its share and the whole bound, making room in `sh` by
  // putting out its least recently used entries; false when even an empty shard has no room.
  bool reserve(Shard& sh, uint64_t n);

  const uint64_t capacity_;
  const std::string templPath_;
  std::atomic<uint64_t> used_{0};
  std::atomic<size_t> shardCount_{0};
  std::array<std::atomic<Shard*>, kMaxShards> shards_{};
};

// The step between readFiles and keep, on the view's loop: the page of `v` built from what
// readFiles gave, into `page`. Fails when there is no paste (`v.pasteErr`), no template
// ("Error opening template file") or the page would be too large ("page too large", its size in
// `tooLarge`); `v` then keeps nothing of the page.
Error buildPage(CachedView& v, std::string& page, uint64_t* tooLarge);

}  // namespace quippa
