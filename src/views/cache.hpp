// The views' cache: paste.html, paste files and the pages made of them, kept between requests and
// used only while a stat of every file a view reads shows it unchanged. Bounded in bytes, least
// recently used first out, with a shard per event loop: a shard is read and written only on its
// own loop, so no loop waits on another's lookups, and none takes a lock.
//
// A view takes three steps, each giving what it found: lookUp (on the loop) what the shard keeps
// for it; readFiles (file work, on any thread) a Hit, the Files the page is made from, or why there
// are none; keep (on the loop) the reply, keeping what was read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/filestamp.hpp"
#include "http/coding.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "paste.hpp"
#include "views/view.hpp"

namespace quippa {

// A view on its way: which view of which paste file, for a connection of which loop, and when it
// began (before any file was looked at).
struct ViewAsked {
  std::string pasteName;
  View view = View::page;
  size_t loop = 0;
  timespec now{};
  // The codings the request takes; identity only for a range request.
  http::Accepted accepted = http::Accepted::identityOnly();
  // The request whose conditions the answer meets, with its validators (standard HTTP); null:
  // answered without them. It outlives the view.
  const http::Request* validating = nullptr;
};

// A file's contents as the cache keeps them, with the stamp the file had when read; null when
// nothing is kept.
template <class T>
struct Kept {
  std::shared_ptr<const T> value;
  FileStamp stamp;
};

// A page the cache keeps, with the stamps of the files it was made from.
struct KeptPage {
  std::shared_ptr<const http::SharedBody> body;
  // The page in the coding the view is to be sent in, when that is not identity and it is kept.
  std::shared_ptr<const http::SharedBody> coded;
  http::Coding coding = http::Coding::identity;
  FileStamp pasteStamp;
  FileStamp templStamp;  // template pages
};

// Step 1's answer: what the view's shard keeps for it, each part to be used only while its file
// stats as it did. It holds the shard's bytes, so it is dropped on the view's loop.
struct Found {
  std::optional<KeptPage> page;
  Kept<Paste> paste;
  Kept<FileBytes> templ;  // template pages without a kept page
  // False for a page missed for the first time in a while: nothing of its paste is kept then.
  bool keeps = false;
};

// Step 2's answer when the kept page is current: the reply's body.
struct Hit {
  std::shared_ptr<const http::SharedBody> page;
  std::shared_ptr<const http::SharedBody> coded;  // null: not kept in the coding wanted
  http::Coding coding = http::Coding::identity;
};

// A file a page is made from, as step 2 has it: the copy kept, its file statting as it did, or the
// one read now (`kept` null), held by value and shared only once kept; with the file's stamp.
template <class T>
struct Source {
  std::shared_ptr<const T> kept;
  T fresh;
  FileStamp stamp;

  const T& get() const { return kept ? *kept : fresh; }
};

// Step 2's answer when the page is to be made: the files it is made from.
struct Files {
  Source<Paste> paste;
  std::optional<Source<FileBytes>> templ;  // template pages
};

// Step 2's answer when the paste could not be read: why.
struct NoPaste {
  Error err;
};

// Step 2's answer when the template could not be read.
struct NoTemplate {};

using Read = std::variant<Hit, Files, NoPaste, NoTemplate>;

// What a cache holds, for tests and load figures.
struct CacheUsage {
  uint64_t bytes = 0;       // everything counted against the bound, arena pages included
  uint64_t arenaBytes = 0;  // pages kept in the arenas' in-memory files
  uint64_t entries = 0;
  uint64_t pages = 0;        // entries holding a page
  uint64_t descriptors = 0;  // the arenas' open files, one per shard at most
  uint64_t codedForms = 0;   // pages kept in a content coding beside their identity bytes
  uint64_t codedBytes = 0;   // the bytes of those forms
};

class ViewCache {
 public:
  // A cache of at most `capacity` bytes (0: none; every view then reads its files and keeps
  // nothing) for pages made with `templDir` + "/paste.html", with a shard for each of loops 0 to
  // `loops` - 1 (views of a loop past those keep nothing). Replies it gives must not outlive it.
  ViewCache(uint64_t capacity, const std::string& templDir, size_t loops);
  ~ViewCache();
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // Step 1, on the view's loop: what the loop's shard keeps for the view. A kept page counts as
  // used now.
  Found lookUp(const ViewAsked& a);
  // Step 2, file work: stats every file the view reads and reads what is not kept as it stats now.
  // Touches no shard and lets go of nothing in `found` (a Hit takes its page out), so it may run on
  // any thread.
  Read readFiles(const ViewAsked& a, Found& found) const;
  // Step 3, on the view's loop: the reply carrying `page`, made from `files`. A template read now
  // is kept when its file's times lie well behind `a.now`; when `keeps` (Found::keeps), so is a
  // paste read now, and the page when all its files' times do.
  http::Reply keep(const ViewAsked& a, bool keeps, Files&& files, std::string page);
  // Step 3 for a view whose paste could not be read: what is kept of the paste goes.
  void forget(const ViewAsked& a);

  // On the view's loop: keeps `coded`, the page `page` (a body this cache gave for the view `a`)
  // in coding `c`, beside it while `page` is still the page kept, in place of a form kept before.
  // Returns the coded body to send, kept or not; its type is the page's.
  std::shared_ptr<const http::SharedBody> keepCoded(const ViewAsked& a,
                                                    const http::SharedBody* page, http::Coding c,
                                                    std::string coded);

  // What the cache holds, read while no view is under way (its shards are their loops' alone).
  CacheUsage usage() const;
  // The bytes counted against the bound (usage().bytes), which any thread may read at any time.
  uint64_t bytes() const { return used_.load(std::memory_order_relaxed); }

  struct Shard;

 private:
  // The shard of `loop`, made on first use; null in a cache of size 0 and for a loop past those
  // the cache was made for.
  Shard* shard(size_t loop);
  void keepTemplate(Shard& sh, const ViewAsked& a, Source<FileBytes>& templ);
  void keepPaste(Shard& sh, const ViewAsked& a, Source<Paste>& paste);
  std::shared_ptr<const http::SharedBody> keepPage(Shard& sh, const ViewAsked& a,
                                                   const Files& files, std::string& page);
  // Counts `n` more bytes for `sh` within its share and the whole bound, making room in `sh` by
  // putting out its least recently used entries; false when even an empty shard has no room.
  bool reserve(Shard& sh, uint64_t n);

  const uint64_t capacity_;
  const std::string templPath_;
  std::atomic<uint64_t> used_{0};
  std::atomic<size_t> shardCount_{0};  // shards made so far, among which the bound is shared
  std::vector<std::unique_ptr<Shard>> shards_;  // by loop; each slot is set by its loop alone
};

}  // namespace quippa
