#include "viewcache.hpp"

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
#include "config.hpp"
#include "http/sniff.hpp"
#include "http/wire.hpp"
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

enum Kind : uint8_t { kTemplate, kPaste, kTemplatePage, kBarePage, kKinds };

std::atomic<size_t> nextThread{0};
// Each thread's shard: loops get one each, as they are the threads that serve views.
thread_local const size_t threadSlot = nextThread.fetch_add(1, std::memory_order_relaxed);

struct PageBody;

struct Entry {
  Kind kind = kTemplate;
  std::string key;         // the file's path
  FileStamp stamp;         // of that file when it was read
  FileStamp templStamp;    // template pages: of the template they were filled from
  std::shared_ptr<const std::string> text;  // the template
  std::shared_ptr<const Paste> paste;
  std::shared_ptr<const PageBody> page;
  uint64_t charge = 0;     // bytes counted for the entry itself (an arena page counts its own)
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

// What each entry costs beyond its payload: its record, and its node and bucket in the table.
constexpr uint64_t kEntryOverhead = sizeof(Entry) + 8 + sizeof(std::string) + 48;

}  // namespace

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
    shard->arena.release(offset, size + http::kLastChunk.size());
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
Entry* keep(Shard& sh, Kind kind, const std::string& key, const FileStamp& stamp, uint64_t charge) {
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
  for (Kind k : {kPaste, kTemplatePage, kBarePage}) {
    if (Entry* e = find(sh, k, key)) remove(sh, e);
  }
}

http::Reply replyOf(std::shared_ptr<const http::SharedBody> body) {
  http::Reply r;
  r.shared = std::move(body);
  return r;
}

// Reads the template `path` that stat found as `ts`; `same` tells whether the file read is the
// one stat found.
bool readTemplate(const std::string& path, const FileStamp& ts, std::string& out, bool& same) {
  auto [fd, err] = openFile(path, O_RDONLY | O_NONBLOCK);
  if (err) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  same = stampOf(st) == ts;
  size_t len = 0;
  if (readAll(fd.get(), out, len, true) != 0) return false;
  out.resize(len);
  return true;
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

ViewCache::Shard& ViewCache::shard() {
  std::atomic<Shard*>& slot = shards_[threadSlot % kMaxShards];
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

std::shared_ptr<const std::string> ViewCache::templateText(Shard& sh, const FileStamp& ts, const timespec& now) {
  {
    std::lock_guard lock(sh.mu);
    if (Entry* e = find(sh, kTemplate, templPath_); e && e->stamp == ts) {
      touch(sh, e);
      return e->text;
    }
  }
  std::string t;
  bool same = true;
  if (!readTemplate(templPath_, ts, t, same)) return nullptr;
  auto text = std::make_shared<const std::string>(std::move(t));
  // Kept only when the file read is the one stat found, its times well behind now.
  if (same && settled(ts, now)) {
    std::lock_guard lock(sh.mu);
    if (Entry* old = find(sh, kTemplate, templPath_)) remove(sh, old);
    uint64_t charge = kEntryOverhead + 2 * stringBytes(templPath_) + sizeof(std::string) + kSharedOverhead +
                      stringBytes(*text);
    if (reserve(sh, charge)) keep(sh, kTemplate, templPath_, ts, charge)->text = text;
  }
  return text;
}

std::optional<http::Reply> ViewCache::serve(const std::string& pasteName, PageKind kind, bool* hit) {
  if (capacity_ == 0) return std::nullopt;
  const bool templ = kind == PageKind::templ;
  const Kind pageKind = templ ? kTemplatePage : kBarePage;
  Shard& sh = shard();
  const timespec now = wallNow();
  FileStamp ps, ts;

  // A page missed for the first time in a while is only noted: under a load spread over more
  // pastes than fit, keeping each one would cost more than it saves. Nothing of the paste is kept,
  // so nothing of it needs checking; the template page is still made with a kept template.
  bool known;
  {
    std::lock_guard lock(sh.mu);
    known = find(sh, pageKind, pasteName) || find(sh, kPaste, pasteName) || sh.seenBefore(pasteName, pageKind);
  }
  if (!known) {
    if (!templ || !stampRegular(templPath_, ts)) return std::nullopt;
    std::shared_ptr<const std::string> text = templateText(sh, ts, now);
    if (!text) return std::nullopt;
    auto [p, err] = retrieve(pasteName);
    if (err) return std::nullopt;
    http::Reply r;
    if (appendPastePageFrom(r.body, p, *text)) return std::nullopt;
    return r;
  }

  // Check every file the view reads, and use what is kept of them only while each stats the same.
  if (!stampRegular(pasteName, ps)) {
    std::lock_guard lock(sh.mu);
    forget(sh, pasteName);
    return std::nullopt;
  }
  if (templ && !stampRegular(templPath_, ts)) return std::nullopt;

  std::shared_ptr<const Paste> paste;
  {
    std::lock_guard lock(sh.mu);
    if (Entry* e = find(sh, pageKind, pasteName); e && e->stamp == ps && (!templ || e->templStamp == ts)) {
      touch(sh, e);
      sh.hits.fetch_add(1, std::memory_order_relaxed);
      if (hit) *hit = true;
      return replyOf(e->page);
    }
    if (Entry* e = find(sh, kPaste, pasteName); e && e->stamp == ps) {
      touch(sh, e);
      paste = e->paste;
    }
  }

  // Read what is not kept, and build the page. Anything that fails is left to the view.
  const bool pasteRead = !paste;
  if (pasteRead) {
    auto [p, err] = retrieve(pasteName);
    if (err) return std::nullopt;
    paste = std::make_shared<const Paste>(std::move(p));
  }
  std::string page;
  if (templ) {
    std::shared_ptr<const std::string> text = templateText(sh, ts, now);
    if (!text || appendPastePageFrom(page, *paste, *text)) return std::nullopt;
  } else {
    appendBarePage(page, paste->content);
  }

  // Keep only what was read from files whose times are well behind now: a write within the same
  // clock tick could otherwise leave a later stat unchanged.
  const bool keepPaste = settled(ps, now);
  const bool keepPage = keepPaste && (!templ || settled(ts, now));
  std::lock_guard lock(sh.mu);
  if (keepPaste && pasteRead) {
    if (Entry* old = find(sh, kPaste, pasteName)) remove(sh, old);
    uint64_t charge = kEntryOverhead + 2 * stringBytes(pasteName) + pasteBytes(*paste);
    if (reserve(sh, charge)) keep(sh, kPaste, pasteName, ps, charge)->paste = paste;
  }
  if (!keepPage) {
    http::Reply r;
    r.body = std::move(page);
    return r;
  }

  if (Entry* old = find(sh, pageKind, pasteName)) remove(sh, old);
  auto body = std::make_shared<PageBody>();
  body->type = page.empty() ? std::string_view() : http::sniffContentType(page);
  body->size = page.size();
  const bool inArena = page.size() >= kArenaFrom;
  const uint64_t region = inArena ? MemfdArena::regionSize(page.size() + http::kLastChunk.size()) : 0;
  const uint64_t charge = kEntryOverhead + 2 * stringBytes(pasteName) + sizeof(PageBody) + kSharedOverhead +
                          (inArena ? 0 : stringBytes(page));
  if (!reserve(sh, charge + region)) {
    http::Reply r;
    r.body = std::move(page);
    return r;
  }
  if (inArena) {
    int64_t off = sh.arena.store(page, http::kLastChunk);
    if (off < 0) {
      sh.uncharge(charge + region);
      http::Reply r;
      r.body = std::move(page);
      return r;
    }
    body->fd = sh.arena.fd();
    body->offset = off;
    body->shard = &sh;
    body->region = region;
  } else {
    body->text = std::move(page);
    body->data = body->text.data();
  }
  Entry* e = keep(sh, pageKind, pasteName, ps, charge);
  e->templStamp = ts;
  e->page = body;
  sh.fills.fetch_add(1, std::memory_order_relaxed);
  return replyOf(std::move(body));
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

ViewCache& viewCache() {
  // Never destroyed: replies may still share its pages while the process ends.
  static ViewCache* cache = new ViewCache(pConf.cacheSize, pConf.templDir);
  return *cache;
}

}  // namespace quippa
