#include "views/cache.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/filestamp.hpp"
#include "base/memfd_arena.hpp"
#include "paste.hpp"
#include "templ.hpp"

namespace quippa {

namespace {

// Pages of this size and more are kept in an arena and sent from it with sendfile after the head.
// Shorter ones are kept in memory and copied into the reply's one write: for a few KiB that costs
// less than a second call.
constexpr size_t kArenaFrom = 8192;

// A shared object's control block and allocator word, as make_shared makes them.
constexpr uint64_t kSharedOverhead = 32;

// The doorkeeper's slots per shard, for caches large enough that they cost little of the bound.
constexpr size_t kSeenSlots = 8192;
constexpr uint64_t kSeenFrom = 4u << 20;

// What an entry holds, which is the table it is kept in: the template, a paste, or a page of one of
// the views.
using Kind = uint8_t;
constexpr Kind kTemplate = 0, kPaste = 1, kKinds = 2 + kViews;
constexpr Kind pageOf(View v) { return static_cast<Kind>(2 + indexOf(v)); }

struct PageBody;

struct Entry {
  Kind kind = kTemplate;
  std::string key;         // the file's path
  FileStamp stamp;         // of that file when it was read
  FileStamp templStamp;    // template pages: of the template they were filled from
  std::shared_ptr<const FileBytes> text;  // the template
  std::shared_ptr<const Paste> paste;
  std::shared_ptr<const PageBody> page;
  uint64_t charge = 0;     // bytes counted for the entry itself (an arena page counts its own)
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

// What each entry costs beyond its payload: its record, and its node and bucket in the table.
constexpr uint64_t kEntryOverhead = sizeof(Entry) + 8 + sizeof(std::string) + 48;

}  // namespace

// What one loop keeps: made by the loop at its first view, then read and written by that loop only
// (usage() reads it under its lock).
struct ViewCache::Shard {
  Shard(std::atomic<uint64_t>& t, uint64_t arenaLimit) : total(t), arena(arenaLimit) {
    lru.prev = lru.next = &lru;
  }
  // Entries go first: the pages they hold give their regions back to the arena.
  ~Shard() {
    for (auto& m : maps) m.clear();
  }

  void uncharge(uint64_t n) {
    bytes.fetch_sub(n, std::memory_order_relaxed);
    total.fetch_sub(n, std::memory_order_relaxed);
  }

  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Entry>> maps[kKinds];
  Entry lru;  // the list's head: lru.next is the most recently used entry, lru.prev the least
  std::atomic<uint64_t>& total;
  std::atomic<uint64_t> bytes{0};
  MemfdArena arena;
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> fills{0};
  // Hashes of pages missed once, one per slot (empty: every page is kept at once). A page is kept
  // only when it is missed again while its hash is still here.
  std::vector<uint64_t> seen;

  // Whether the page `key` of `kind` was missed lately; notes it when not.
  bool seenBefore(const std::string& key, uint8_t kind) {
    if (seen.empty()) return true;
    uint64_t h = (std::hash<std::string>{}(key) * 31 + kind) | 1;
    uint64_t& slot = seen[h & (seen.size() - 1)];
    if (slot == h) return true;
    slot = h;
    return false;
  }
};

namespace {

using Shard = ViewCache::Shard;

// A page as replies share it: in memory, or in a region of its shard's arena, which it gives
// back (and stops counting) once the last reply sending it is done.
struct PageBody final : http::SharedBody {
  std::string text;
  Shard* shard = nullptr;  // arena pages
  uint64_t region = 0;

  ~PageBody() override {
    if (!shard) return;
    shard->arena.release(offset, size + http::heldTail().size());
    shard->uncharge(region);
  }
};

void unlink(Entry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

void pushFront(Shard& sh, Entry* e) {
  e->next = sh.lru.next;
  e->prev = &sh.lru;
  sh.lru.next->prev = e;
  sh.lru.next = e;
}

void touch(Shard& sh, Entry* e) {
  if (sh.lru.next == e) return;
  unlink(e);
  pushFront(sh, e);
}

Entry* find(Shard& sh, Kind kind, const std::string& key) {
  auto& m = sh.maps[kind];
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.get();
}

// Drops `e`; an arena page it held stays counted until the replies still sending it are done.
void remove(Shard& sh, Entry* e) {
  unlink(e);
  uint64_t charge = e->charge;
  auto& m = sh.maps[e->kind];
  m.erase(m.find(e->key));
  sh.uncharge(charge);
}

// A new entry for `key` as the most recently used of `sh`, its `charge` already reserved; the caller
// fills in what it holds.
Entry* insert(Shard& sh, Kind kind, const std::string& key, const FileStamp& stamp, uint64_t charge) {
  auto e = std::make_unique<Entry>();
  e->kind = kind;
  e->key = key;
  e->stamp = stamp;
  e->charge = charge;
  Entry* kept = e.get();
  pushFront(sh, kept);
  sh.maps[kind].emplace(key, std::move(e));
  return kept;
}

void forget(Shard& sh, const std::string& key) {
  for (Kind k : {kPaste, pageOf(View::page), pageOf(View::raw)}) {
    if (Entry* e = find(sh, k, key)) remove(sh, e);
  }
}

http::Reply replyOf(std::shared_ptr<const http::SharedBody> body) {
  http::Reply r;
  r.body = std::move(body);
  return r;
}

// What a string takes on the heap: its block as the allocator rounds it, and the allocator's own
// word; nothing for a short string kept inside the object.
uint64_t stringBytes(const std::string& s) {
  return s.capacity() < sizeof(std::string) ? 0 : ::malloc_usable_size(const_cast<char*>(s.data())) + 8;
}

uint64_t pasteBytes(const Paste& p) {
  return sizeof(Paste) + kSharedOverhead + stringBytes(p.title) + stringBytes(p.date) + stringBytes(p.lang) +
         stringBytes(p.content);
}

}  // namespace

ViewCache::ViewCache(uint64_t capacity, const std::string& templDir)
    : capacity_(capacity), templPath_(templDir + "/paste.html") {}

ViewCache::~ViewCache() {
  for (auto& s : shards_) delete s.load();
}

ViewCache::Shard& ViewCache::shard(size_t loop) {
  std::atomic<Shard*>& slot = shards_[loop % kMaxShards];
  Shard* s = slot.load(std::memory_order_acquire);
  if (s) return *s;
  auto fresh = std::make_unique<Shard>(used_, capacity_);
  if (!slot.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) return *s;
  shardCount_.fetch_add(1, std::memory_order_relaxed);
  Shard& sh = *fresh.release();
  if (capacity_ >= kSeenFrom) {
    std::lock_guard lock(sh.mu);
    if (reserve(sh, kSeenSlots * sizeof(uint64_t))) sh.seen.assign(kSeenSlots, 0);
  }
  return sh;
}

bool ViewCache::reserve(Shard& sh, uint64_t n) {
  for (;;) {
    // Each shard may hold its share of the bound; all of them together never more than the bound.
    uint64_t share = capacity_ / std::max<size_t>(1, shardCount_.load(std::memory_order_relaxed));
    if (sh.bytes.load(std::memory_order_relaxed) + n <= share) {
      uint64_t cur = used_.load(std::memory_order_relaxed);
      while (cur + n <= capacity_ && !used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) {
      }
      if (cur + n <= capacity_) {
        sh.bytes.fetch_add(n, std::memory_order_relaxed);
        return true;
      }
    }
    if (sh.lru.prev == &sh.lru) return false;
    remove(sh, sh.lru.prev);
  }
}

void ViewCache::lookUp(CachedView& v) {
  v.now = wallNow();
  if (capacity_ == 0) return;
  Shard& sh = shard(v.loop);
  const Kind pageKind = pageOf(v.kind);
  std::lock_guard lock(sh.mu);
  // A page missed for the first time in a while is only noted: under a load spread over more
  // pastes than fit, keeping each one would cost more than it saves. Nothing of the paste is kept,
  // so nothing of it needs checking; the template page is still made with a kept template.
  Entry* page = find(sh, pageKind, v.pasteName);
  Entry* paste = find(sh, kPaste, v.pasteName);
  v.known = page || paste || sh.seenBefore(v.pasteName, pageKind);
  if (page) {
    // Most views find their page current: it counts as used now, and the template is not looked
    // up for it (a page gone stale reads the template again).
    touch(sh, page);
    v.page = page->page;
    v.pageStamp = page->stamp;
    v.pageTemplStamp = page->templStamp;
  } else if (v.kind == View::page) {
    if (Entry* e = find(sh, kTemplate, templPath_)) {
      v.templ = e->text;
      v.templStamp = e->stamp;
    }
  }
  if (paste) {
    v.paste = paste->paste;
    v.pasteStamp = paste->stamp;
  }
}

namespace {

// The paste of `v`, read afresh; its stamp is that of the file read.
void readPaste(CachedView& v) {
  auto [p, err] = retrieve(v.pasteName, &v.pasteStamp);
  v.pasteRead = true;
  if (err) v.pasteErr = std::move(err);
  else v.fresh = std::move(p);
}

}  // namespace

void ViewCache::readFiles(CachedView& v) const {
  const bool templ = v.kind == View::page;
  // Check every file the view reads, and use what is kept of them only while each stats the same.
  FileStamp ps, ts;
  const bool checkPaste = v.page || v.paste;
  if (checkPaste && !stampRegular(v.pasteName, ps)) v.pasteGone = true;
  const bool checkTempl = templ && !v.pasteGone && (v.templ || v.page);
  if (checkTempl && !stampRegular(templPath_, ts)) v.templFailed = true;
  if (v.page && !v.pasteGone && !v.templFailed && v.pageStamp == ps && (!templ || v.pageTemplStamp == ts)) {
    v.hit = true;
    return;
  }
  if (!checkPaste || v.pasteGone || v.pasteStamp != ps) readPaste(v);
  if (!templ || v.pasteErr || v.templFailed) return;
  if (v.templ && checkTempl && v.templStamp == ts) return;
  FileBytes text;
  if (!readTemplate(templPath_, text, &v.templStamp)) {
    v.templFailed = true;
    return;
  }
  v.templ = std::make_shared<const FileBytes>(std::move(text));
  v.templRead = true;
}

void ViewCache::keepTemplate(Shard& sh, const CachedView& v) {
  if (!v.templRead || !settled(v.templStamp, v.now)) return;
  if (Entry* old = find(sh, kTemplate, templPath_)) remove(sh, old);
  uint64_t charge = kEntryOverhead + 2 * stringBytes(templPath_) + sizeof(FileBytes) + kSharedOverhead +
                    ::malloc_usable_size(v.templ->data.get()) + 8;
  if (reserve(sh, charge)) insert(sh, kTemplate, templPath_, v.templStamp, charge)->text = v.templ;
}

void ViewCache::keepPaste(Shard& sh, CachedView& v) {
  if (!v.pasteRead || !settled(v.pasteStamp, v.now)) return;
  if (Entry* old = find(sh, kPaste, v.pasteName)) remove(sh, old);
  uint64_t charge = kEntryOverhead + 2 * stringBytes(v.pasteName) + pasteBytes(v.fresh);
  if (reserve(sh, charge)) {
    insert(sh, kPaste, v.pasteName, v.pasteStamp, charge)->paste = std::make_shared<const Paste>(std::move(v.fresh));
  }
}

std::shared_ptr<const http::SharedBody> ViewCache::keepPage(Shard& sh, const CachedView& v, std::string& page) {
  const Kind pageKind = pageOf(v.kind);
  if (Entry* old = find(sh, pageKind, v.pasteName)) remove(sh, old);
  auto body = std::make_shared<PageBody>();
  http::describeShared(*body, page);
  const bool inArena = page.size() >= kArenaFrom;
  const uint64_t region = inArena ? MemfdArena::regionSize(page.size() + http::heldTail().size()) : 0;
  const uint64_t charge = kEntryOverhead + 2 * stringBytes(v.pasteName) + sizeof(PageBody) + kSharedOverhead +
                          (inArena ? 0 : stringBytes(page));
  if (!reserve(sh, charge + region)) return nullptr;
  if (inArena) {
    int64_t off = sh.arena.store(page, http::heldTail());
    if (off < 0) {
      sh.uncharge(charge + region);
      return nullptr;
    }
    body->fd = sh.arena.fd();
    body->offset = off;
    body->shard = &sh;
    body->region = region;
  } else {
    body->text = std::move(page);
    body->data = body->text.data();
  }
  Entry* e = insert(sh, pageKind, v.pasteName, v.pasteStamp, charge);
  e->templStamp = v.templStamp;
  e->page = body;
  sh.fills.fetch_add(1, std::memory_order_relaxed);
  return body;
}

http::Reply ViewCache::keep(CachedView& v, std::string page) {
  http::Reply r;
  if (capacity_ == 0) {
    r.body = std::move(page);
    return r;
  }
  Shard& sh = shard(v.loop);
  if (v.hit) {
    sh.hits.fetch_add(1, std::memory_order_relaxed);  // the page was touched when looked up
    return replyOf(std::move(v.page));
  }
  std::lock_guard lock(sh.mu);
  if (v.pasteGone) forget(sh, v.pasteName);
  if (v.kind == View::page) keepTemplate(sh, v);
  if (Entry* e = v.templ && !v.templRead ? find(sh, kTemplate, templPath_) : nullptr) touch(sh, e);
  if (Entry* e = v.paste && !v.pasteRead ? find(sh, kPaste, v.pasteName) : nullptr) touch(sh, e);
  if (v.pasteErr || v.templFailed || v.pageFailed) return r;
  if (!v.known) {
    r.body = std::move(page);
    return r;
  }
  keepPaste(sh, v);
  // Keep only what was read from files whose times are well behind now: a write within the same
  // clock tick could otherwise leave a later stat unchanged.
  const bool keepIt = settled(v.pasteStamp, v.now) && (v.kind != View::page || settled(v.templStamp, v.now));
  if (keepIt) {
    if (auto body = keepPage(sh, v, page)) return replyOf(std::move(body));
  }
  r.body = std::move(page);
  return r;
}
Error buildPage(CachedView& v, std::string& page, uint64_t* tooLarge) {
  Error err;
  const Paste* p = v.pasteRead ? &v.fresh : v.paste.get();
  if (v.pasteErr) err = v.pasteErr;
  else if (v.kind == View::raw) appendBarePage(page, p->content);
  else if (v.templFailed) err = Error{"Error opening template file"};
  else err = appendPastePage(page, *p, v.templ->view(), tooLarge);
  v.pageFailed = static_cast<bool>(err);
  return err;
}

CacheUsage ViewCache::usage() const {
  CacheUsage u;
  u.bytes = used_.load(std::memory_order_relaxed);
  for (auto& slot : shards_) {
    Shard* s = slot.load(std::memory_order_acquire);
    if (!s) continue;
    std::lock_guard lock(s->mu);
    for (auto& m : s->maps) u.entries += m.size();
    u.arenaBytes += s->arena.used();
    u.descriptors += s->arena.fd() >= 0 ? 1 : 0;
    u.hits += s->hits.load(std::memory_order_relaxed);
    u.fills += s->fills.load(std::memory_order_relaxed);
  }
  return u;
}

}  // namespace quippa
