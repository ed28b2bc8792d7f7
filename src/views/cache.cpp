#include "views/cache.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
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
constexpr Kind kTemplate = 0, kPaste = 1, kFirstPage = 2, kKinds = kFirstPage + kViews;
constexpr Kind pageOf(View v) { return static_cast<Kind>(kFirstPage + indexOf(v)); }

struct PageBody;

// A page's bytes in a content coding, kept in memory beside the page; its type is the page's.
struct CodedBody final : http::SharedBody {
  std::string text;
};

struct Entry {
  Kind kind = kTemplate;
  std::string key;                        // the file's path
  FileStamp stamp;                        // of that file when it was read
  FileStamp templStamp;                   // template pages: of the template they were filled from
  std::shared_ptr<const FileBytes> text;  // the template
  std::shared_ptr<const Paste> paste;
  std::shared_ptr<const PageBody> page;
  // Pages: the page in each coding made for it so far (by http::indexOf), each counted in charge.
  std::shared_ptr<const CodedBody> coded[http::kCodings];
  uint64_t codedCharge[http::kCodings] = {};
  uint64_t charge = 0;  // bytes counted for the entry itself (an arena page counts its own)
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

// What each entry costs beyond its payload: its record, and its node and bucket in the table.
constexpr uint64_t kEntryOverhead = sizeof(Entry) + 8 + sizeof(std::string) + 48;

}  // namespace

// What one loop keeps: made by the loop at its first view, then read and written by that loop only
// (usage() reads it while no view is under way). The pages it holds die on its loop too, as the
// replies sending them are the loop's.
struct ViewCache::Shard {
  Shard(std::atomic<uint64_t>& t, uint64_t arenaLimit) : total(t), arena(arenaLimit) {
    lru.prev = lru.next = &lru;
  }
  // Entries go first: the pages they hold give their regions back to the arena.
  ~Shard() {
    for (auto& m : maps) m.clear();
  }

  void uncharge(uint64_t n) {
    bytes -= n;
    total.fetch_sub(n, std::memory_order_relaxed);
  }

  std::unordered_map<std::string, std::unique_ptr<Entry>> maps[kKinds];
  Entry lru;  // the list's head: lru.next is the most recently used entry, lru.prev the least
  std::atomic<uint64_t>& total;
  uint64_t bytes = 0;
  MemfdArena arena;
  // Hashes of pages missed once, one per slot (empty: every page is kept at once). A page is kept
  // only when it is missed again while its hash is still here.
  std::vector<uint64_t> seen;

  // Whether the page `key` of `kind` was missed lately; notes it when not.
  bool seenBefore(const std::string& key, uint8_t kind) {
    if (seen.empty()) return true;
    uint64_t h = (std::hash<std::string>{}(key)*31 + kind) | 1;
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

// A new entry for `key` as the most recently used of `sh`, its `charge` already reserved; the
// caller fills in what it holds.
Entry* insert(Shard& sh, Kind kind, const std::string& key, const FileStamp& stamp,
              uint64_t charge) {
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

void forgetPaste(Shard& sh, const std::string& key) {
  for (Kind k = kPaste; k < kKinds; ++k) {
    if (Entry* e = find(sh, k, key)) remove(sh, e);
  }
}

void touchKept(Shard& sh, Kind kind, const std::string& key) {
  if (Entry* e = find(sh, kind, key)) touch(sh, e);
}

http::Reply replyOf(std::string page) {
  http::Reply r;
  r.body = std::move(page);
  return r;
}

http::Reply replyOf(std::shared_ptr<const http::SharedBody> body) {
  http::Reply r;
  r.body = std::move(body);
  return r;
}

// What a string takes on the heap: its block as the allocator rounds it, and the allocator's own
// word; nothing for a short string kept inside the object.
uint64_t stringBytes(const std::string& s) {
  return s.capacity() < sizeof(std::string) ? 0
                                            : ::malloc_usable_size(const_cast<char*>(s.data())) + 8;
}

uint64_t pasteBytes(const Paste& p) {
  return sizeof(Paste) + kSharedOverhead + stringBytes(p.title) + stringBytes(p.date) +
         stringBytes(p.lang) + stringBytes(p.content);
}

}  // namespace

ViewCache::ViewCache(uint64_t capacity, const std::string& templDir, size_t loops)
    : capacity_(capacity), templPath_(templDir + "/paste.html"), shards_(capacity ? loops : 0) {}

ViewCache::~ViewCache() = default;

ViewCache::Shard* ViewCache::shard(size_t loop) {
  if (loop >= shards_.size()) return nullptr;
  std::unique_ptr<Shard>& slot = shards_[loop];
  if (slot) return slot.get();
  slot = std::make_unique<Shard>(used_, capacity_);
  shardCount_.fetch_add(1, std::memory_order_relaxed);
  if (capacity_ >= kSeenFrom && reserve(*slot, kSeenSlots * sizeof(uint64_t))) {
    slot->seen.assign(kSeenSlots, 0);
  }
  return slot.get();
}

bool ViewCache::reserve(Shard& sh, uint64_t n) {
  for (;;) {
    // Each shard may hold its share of the bound; all of them together never more than the bound.
    uint64_t share = capacity_ / std::max<size_t>(1, shardCount_.load(std::memory_order_relaxed));
    if (sh.bytes + n <= share) {
      uint64_t cur = used_.load(std::memory_order_relaxed);
      while (cur + n <= capacity_ &&
             !used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) {
      }
      if (cur + n <= capacity_) {
        sh.bytes += n;
        return true;
      }
    }
    if (sh.lru.prev == &sh.lru) return false;
    remove(sh, sh.lru.prev);
  }
}

Found ViewCache::lookUp(const ViewAsked& a) {
  Found found;
  Shard* sh = shard(a.loop);
  if (!sh) return found;
  const Kind pageKind = pageOf(a.view);
  // A page missed for the first time in a while is only noted: under a load spread over more
  // pastes than fit, keeping each one would cost more than it saves. Nothing of the paste is kept,
  // so nothing of it needs checking; the template page is still made with a kept template.
  Entry* page = find(*sh, pageKind, a.pasteName);
  Entry* paste = find(*sh, kPaste, a.pasteName);
  found.keeps = page || paste || sh->seenBefore(a.pasteName, pageKind);
  if (page) {
    // Most views find their page current: it counts as used now, and the template is not looked
    // up for it (a page gone stale reads the template again).
    touch(*sh, page);
    found.page =
        KeptPage{page->page, nullptr, http::Coding::identity, page->stamp, page->templStamp};
    found.page->coding = http::choose(a.accepted, page->page->size);
    found.page->coded = page->coded[http::indexOf(found.page->coding)];
  } else if (usesTemplate(a.view)) {
    if (Entry* e = find(*sh, kTemplate, templPath_)) found.templ = {e->text, e->stamp};
  }
  if (paste) found.paste = {paste->paste, paste->stamp};
  return found;
}

Read ViewCache::readFiles(const ViewAsked& a, Found& found) const {
  const bool templ = usesTemplate(a.view);
  // Check every file the view reads, and use what is kept of them only while each stats the same.
  FileStamp ps, ts;
  const bool checkPaste = found.page || found.paste.value;
  const bool pasteGone = checkPaste && !stampRegular(a.pasteName, ps);
  const bool checkTempl = templ && !pasteGone && (found.templ.value || found.page);
  const bool templGone = checkTempl && !stampRegular(templPath_, ts);
  if (found.page && !pasteGone && !templGone && found.page->pasteStamp == ps &&
      (!templ || found.page->templStamp == ts)) {
    return Hit{std::move(found.page->body), std::move(found.page->coded), found.page->coding};
  }
  Files files;
  if (found.paste.value && !pasteGone && found.paste.stamp == ps) {
    files.paste.kept = found.paste.value;
    files.paste.stamp = ps;
  } else {
    // Read afresh; its stamp is that of the file read.
    auto [p, err] = retrieve(a.pasteName, &files.paste.stamp);
    if (err) return NoPaste{std::move(err)};
    files.paste.fresh = std::move(p);
  }
  if (!templ) return files;
  if (templGone) return NoTemplate{};
  Source<FileBytes>& t = files.templ.emplace();
  if (found.templ.value && checkTempl && found.templ.stamp == ts) {
    t.kept = found.templ.value;
    t.stamp = ts;
  } else if (!readTemplate(templPath_, t.fresh, &t.stamp)) {
    return NoTemplate{};
  }
  return files;
}

void ViewCache::keepTemplate(Shard& sh, const ViewAsked& a, Source<FileBytes>& templ) {
  if (!settled(templ.stamp, a.now)) return;
  if (Entry* old = find(sh, kTemplate, templPath_)) remove(sh, old);
  uint64_t charge = kEntryOverhead + 2 * stringBytes(templPath_) + sizeof(FileBytes) +
                    kSharedOverhead + ::malloc_usable_size(templ.fresh.data.get()) + 8;
  if (!reserve(sh, charge)) return;
  // Shared from here on: a later view made with it finds it kept.
  templ.kept = std::make_shared<const FileBytes>(std::move(templ.fresh));
  insert(sh, kTemplate, templPath_, templ.stamp, charge)->text = templ.kept;
}

void ViewCache::keepPaste(Shard& sh, const ViewAsked& a, Source<Paste>& paste) {
  if (!settled(paste.stamp, a.now)) return;
  if (Entry* old = find(sh, kPaste, a.pasteName)) remove(sh, old);
  uint64_t charge = kEntryOverhead + 2 * stringBytes(a.pasteName) + pasteBytes(paste.fresh);
  if (!reserve(sh, charge)) return;
  paste.kept = std::make_shared<const Paste>(std::move(paste.fresh));
  insert(sh, kPaste, a.pasteName, paste.stamp, charge)->paste = paste.kept;
}

std::shared_ptr<const http::SharedBody> ViewCache::keepPage(Shard& sh, const ViewAsked& a,
                                                            const Files& files, std::string& page) {
  const Kind pageKind = pageOf(a.view);
  if (Entry* old = find(sh, pageKind, a.pasteName)) remove(sh, old);
  auto body = std::make_shared<PageBody>();
  http::describeShared(*body, page);
  const bool inArena = page.size() >= kArenaFrom;
  const uint64_t region =
      inArena ? MemfdArena::regionSize(page.size() + http::heldTail().size()) : 0;
  const uint64_t charge = kEntryOverhead + 2 * stringBytes(a.pasteName) + sizeof(PageBody) +
                          kSharedOverhead + (inArena ? 0 : stringBytes(page));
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
  Entry* e = insert(sh, pageKind, a.pasteName, files.paste.stamp, charge);
  if (files.templ) e->templStamp = files.templ->stamp;
  e->page = body;
  return body;
}

http::Reply ViewCache::keep(const ViewAsked& a, bool keeps, Files&& files, std::string page) {
  Shard* sh = shard(a.loop);
  if (!sh) return replyOf(std::move(page));
  if (files.templ) {
    if (files.templ->kept) touchKept(*sh, kTemplate, templPath_);
    else keepTemplate(*sh, a, *files.templ);
  }
  if (files.paste.kept) touchKept(*sh, kPaste, a.pasteName);
  if (!keeps) return replyOf(std::move(page));
  if (!files.paste.kept) keepPaste(*sh, a, files.paste);
  // Keep only what was read from files whose times are well behind now: a write within the same
  // clock tick could otherwise leave a later stat unchanged.
  if (settled(files.paste.stamp, a.now) && (!files.templ || settled(files.templ->stamp, a.now))) {
    if (auto body = keepPage(*sh, a, files, page)) return replyOf(std::move(body));
  }
  return replyOf(std::move(page));
}

std::shared_ptr<const http::SharedBody> ViewCache::keepCoded(const ViewAsked& a,
                                                             const http::SharedBody* page,
                                                             http::Coding c, std::string coded) {
  auto body = std::make_shared<CodedBody>();
  body->text = std::move(coded);
  body->data = body->text.data();
  body->size = body->text.size();
  body->type = page->type;
  Shard* sh = shard(a.loop);
  Entry* e = sh ? find(*sh, pageOf(a.view), a.pasteName) : nullptr;
  if (!e || e->page.get() != page) return body;
  const size_t i = http::indexOf(c);
  const uint64_t charge = sizeof(CodedBody) + kSharedOverhead + stringBytes(body->text);
  // The page goes first to the front, so that making room puts out other entries before it.
  touch(*sh, e);
  e->charge -= e->codedCharge[i];
  sh->uncharge(e->codedCharge[i]);
  e->coded[i] = nullptr;
  e->codedCharge[i] = 0;
  if (!reserve(*sh, charge)) return body;
  // Making room may have put out the page itself, when nothing else was left to go.
  if (find(*sh, pageOf(a.view), a.pasteName) != e) {
    sh->uncharge(charge);
    return body;
  }
  e->coded[i] = body;
  e->codedCharge[i] = charge;
  e->charge += charge;
  return body;
}

void ViewCache::forget(const ViewAsked& a) {
  if (Shard* sh = shard(a.loop)) forgetPaste(*sh, a.pasteName);
}

CacheUsage ViewCache::usage() const {
  CacheUsage u;
  u.bytes = used_.load(std::memory_order_relaxed);
  for (const auto& s : shards_) {
    if (!s) continue;
    for (Kind k = 0; k < kKinds; ++k) {
      u.entries += s->maps[k].size();
      if (k >= kFirstPage) u.pages += s->maps[k].size();
    }
    for (Kind k = kFirstPage; k < kKinds; ++k) {
      for (const auto& [key, e] : s->maps[k]) {
        for (const auto& c : e->coded) {
          if (!c) continue;
          ++u.codedForms;
          u.codedBytes += c->size;
        }
      }
    }
    u.arenaBytes += s->arena.used();
    u.descriptors += s->arena.fd() >= 0 ? 1 : 0;
  }
  return u;
}

}  // namespace quippa
