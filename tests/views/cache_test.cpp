#include "views/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "templ.hpp"

namespace quippa {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(writeAll(fd.get(), data), 0);
}

// Overwrites `path` in place with `data` of the same length and puts its modification time back,
// so that only its change time tells.
void rewriteInPlace(const std::string& path, std::string_view data) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<size_t>(st.st_size), data.size());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
}

std::string pasteFile(const std::string& title, const std::string& content) {
  return "# Title: " + title + "\n# Date: d\n# Language: go\n" + content;
}

// The shared body of a reply, or null.
const http::SharedBody* sharedOf(const http::Reply& r) {
  auto* s = std::get_if<std::shared_ptr<const http::SharedBody>>(&r.body);
  return s ? s->get() : nullptr;
}

// The bytes of a reply's body, wherever they are kept.
std::string bodyOf(const http::Reply& r) {
  const http::SharedBody* b = sharedOf(r);
  if (!b) return r.text();
  if (b->data) return std::string(b->data, b->size);
  std::string out(b->size, '\0');
  EXPECT_EQ(::pread(b->fd, out.data(), out.size(), b->offset), static_cast<ssize_t>(out.size()));
  return out;
}

// The page the view builds without a cache.
std::string expected(const std::string& path, const std::string& templDir, View view) {
  auto [p, err] = retrieve(path);
  EXPECT_FALSE(err) << err.text;
  FileBytes templ;
  if (usesTemplate(view)) {
    EXPECT_TRUE(readTemplate(templDir + "/paste.html", templ));
  }
  std::string out;
  EXPECT_FALSE(buildPage(out, view, p, templ.view(), nullptr));
  return out;
}

// Views answered with a kept page, by every thread.
std::atomic<uint64_t> hits{0};

// A view through the cache's steps as the view pipeline takes them, for a connection of `loop`;
// nothing when the view fails.
std::optional<http::Reply> serve(ViewCache& cache, const std::string& path, View view,
                                 size_t loop = 0) {
  const ViewAsked asked{path, view, loop, wallNow()};
  Found found = cache.lookUp(asked);
  Read read = cache.readFiles(asked, found);
  if (auto* hit = std::get_if<Hit>(&read)) {
    hits.fetch_add(1);
    http::Reply r;
    r.body = std::move(hit->page);
    return r;
  }
  if (std::holds_alternative<NoPaste>(read)) cache.forget(asked);
  auto* files = std::get_if<Files>(&read);
  if (!files) return std::nullopt;
  std::string page;
  std::string_view templ = files->templ ? files->templ->get().view() : std::string_view();
  if (buildPage(page, view, files->paste.get(), templ, nullptr)) return std::nullopt;
  return cache.keep(asked, found.keeps, std::move(*files), std::move(page));
}

// Real bytes the kernel holds for the arenas of this process: the in-memory files' blocks.
uint64_t memfdBytes() {
  uint64_t total = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.find("memfd:quippa-pages") == std::string::npos) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Files written once for the whole suite and then left to age past the cache's one-second rule.
class ViewCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/viewcache_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/tmpl");
    fs::create_directories(dir_ + "/pastes");
    fs::create_directories(dir_ + "/tmpl-edited");
    for (std::string t : {"/tmpl/paste.html", "/tmpl-edited/paste.html"}) {
      writeFile(dir_ + t, "<!DOCTYPE html><title>{{TITLE}}</title>{{CONTENT}}<p>v1</p>");
    }
    for (int i = 0; i < 64; ++i) {
      std::string content(i % 2 ? 16384 : 700, static_cast<char>('a' + i % 26));
      content += "<&>\n";
      writeFile(paste(i), pasteFile("paste " + std::to_string(i), content));
      if (i < 3) writeFile(edited(i), pasteFile("paste " + std::to_string(i), content));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string paste(int i) { return dir_ + "/pastes/p" + std::to_string(i); }
  // Pastes the tests change, as paste(i) was written.
  static std::string edited(int i) { return dir_ + "/pastes/e" + std::to_string(i); }
  static std::string templDir() { return dir_ + "/tmpl"; }

  static std::string dir_;
};
std::string ViewCacheTest::dir_;

TEST_F(ViewCacheTest, KeptPagesAreTheViewsPagesAndEveryChangeShows) {
  auto editedDir = [] { return dir_ + "/tmpl-edited"; };
  const uint64_t hits0 = hits;
  ViewCache cache(1 << 20, editedDir(), 1);
  for (int i : {0, 1}) {
    for (View kind : {View::page, View::raw}) {
      for (int round = 0; round < 2; ++round) {
        auto r = serve(cache, edited(i), kind);
        ASSERT_TRUE(r);
        EXPECT_EQ(bodyOf(*r), expected(edited(i), editedDir(), kind)) << i;
        const http::SharedBody* b = sharedOf(*r);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, "text/html; charset=utf-8");
        // Pages of 8 KiB and more are sent from an arena, shorter ones from memory.
        EXPECT_EQ(b->data == nullptr, b->size >= 8192) << b->size;
      }
    }
  }
  CacheUsage u = cache.usage();
  EXPECT_EQ(hits - hits0, 4u);
  EXPECT_EQ(u.pages, 4u);
  EXPECT_EQ(u.descriptors, 1u);

  // A template edited in place, same size and modification time: only its change time differs.
  const std::string templ = editedDir() + "/paste.html";
  rewriteInPlace(templ, "<!DOCTYPE html><title>{{TITLE}}</title>{{CONTENT}}<p>v2</p>");
  EXPECT_NE(bodyOf(*serve(cache, edited(0), View::page)).find("<p>v2</p>"), std::string::npos);

  // A paste replaced under its name (a new inode), and one rewritten in place with the same size.
  std::string replaced = pasteFile("paste 2", std::string(700, 'R') + "<&>\n");
  writeFile(edited(2) + ".new", replaced);
  ASSERT_EQ(::rename((edited(2) + ".new").c_str(), edited(2).c_str()), 0);
  std::string rewritten = pasteFile("paste 1", std::string(16384, 'W') + "<&>\n");
  rewriteInPlace(edited(1), rewritten);
  // The old ones were kept: 0 and 1 just now, and 2 before the change.
  (void)serve(cache, edited(0), View::raw);
  for (int i : {1, 2}) {
    for (View kind : {View::page, View::raw}) {
      auto r = serve(cache, edited(i), kind);
      ASSERT_TRUE(r);
      EXPECT_EQ(bodyOf(*r), expected(edited(i), editedDir(), kind)) << i;
      EXPECT_NE(bodyOf(*r).find(i == 1 ? "WWWW" : "RRRR"), std::string::npos) << i;
    }
  }

  // Gone, or no longer a file: left to the view, which tells the error.
  ASSERT_EQ(::unlink(edited(2).c_str()), 0);
  EXPECT_FALSE(serve(cache, edited(2), View::page));
  EXPECT_FALSE(serve(cache, edited(2), View::raw));
  EXPECT_FALSE(serve(cache, dir_ + "/pastes", View::raw));
  ASSERT_EQ(::rename(templ.c_str(), (templ + ".away").c_str()), 0);
  EXPECT_FALSE(serve(cache, edited(0), View::page));
  EXPECT_TRUE(serve(cache, edited(0), View::raw));
  ASSERT_EQ(::rename((templ + ".away").c_str(), templ.c_str()), 0);
}

TEST_F(ViewCacheTest, FreshFilesAreReadAgainUntilTheyAreOlderThanASecond) {
  std::string fresh = dir_ + "/pastes/fresh";
  writeFile(fresh, pasteFile("fresh", "x\n"));
  const uint64_t hits0 = hits;
  ViewCache cache(1 << 20, templDir(), 1);
  for (int i = 0; i < 3; ++i) {
    auto r = serve(cache, fresh, View::page);
    ASSERT_TRUE(r);
    EXPECT_EQ(bodyOf(*r), expected(fresh, templDir(), View::page));
  }
  // The template (old) is kept; the paste and its page are not.
  CacheUsage u = cache.usage();
  EXPECT_EQ(hits - hits0, 0u);
  EXPECT_EQ(u.pages, 0u);
  EXPECT_EQ(u.entries, 1u);
}

TEST_F(ViewCacheTest, LargeCachesKeepAPageOnlyWhenItIsAskedForAgain) {
  const uint64_t hits0 = hits;
  ViewCache cache(8 << 20, templDir(), 1);
  for (View kind : {View::page, View::raw}) {
    for (int round = 0; round < 3; ++round) {
      auto r = serve(cache, paste(5), kind);
      ASSERT_TRUE(r);
      EXPECT_EQ(bodyOf(*r), expected(paste(5), templDir(), kind));
    }
  }
  // The template page: noted, then kept, then answered from the cache. The bare page of a paste
  // already kept is kept at once. The template is kept at once.
  CacheUsage u = cache.usage();
  EXPECT_EQ(u.pages, 2u);
  EXPECT_EQ(hits - hits0, 3u);
  EXPECT_EQ(u.entries, 4u);  // the template, the paste, both pages
}

// A cache of size 0, and views of a loop past those a cache has shards for: the same path, nothing
// kept.
TEST_F(ViewCacheTest, OffMeansNothingKeptOnTheSamePath) {
  struct Case {
    uint64_t capacity;
    size_t loops, loop;
  };
  for (Case c : {Case{0, 1, 0}, Case{1 << 20, 2, 2}, Case{1 << 20, 2, 300}}) {
    ViewCache cache(c.capacity, templDir(), c.loops);
    for (int i = 0; i < 2; ++i) {
      for (View kind : {View::page, View::raw, View::page}) {
        auto r = serve(cache, paste(i), kind, c.loop);
        ASSERT_TRUE(r);
        EXPECT_FALSE(sharedOf(*r)) << c.loop;
        EXPECT_EQ(r->text(), expected(paste(i), templDir(), kind));
      }
    }
    EXPECT_EQ(cache.usage().entries, 0u);
    EXPECT_EQ(cache.usage().bytes, 0u);
    EXPECT_EQ(cache.usage().descriptors, 0u);
  }
}

TEST_F(ViewCacheTest, BoundHoldsLeastRecentlyUsedGoFirstAndPagesBeingSentStayWhole) {
  const uint64_t cap = 160 * 1024;  // about six 16 KiB pages with their pastes
  ViewCache cache(cap, templDir(), 1);
  auto held = serve(cache, paste(1), View::raw);
  ASSERT_TRUE(held);
  const std::string heldBytes = expected(paste(1), templDir(), View::raw);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64; ++i) {
      for (View kind : {View::page, View::raw}) {
        auto r = serve(cache, paste(i), kind);
        ASSERT_TRUE(r);
        EXPECT_EQ(bodyOf(*r), expected(paste(i), templDir(), kind));
        CacheUsage u = cache.usage();
        ASSERT_LE(u.bytes, cap);
        ASSERT_LE(u.arenaBytes, u.bytes);
        ASSERT_LE(memfdBytes(), u.arenaBytes);
      }
    }
  }
  // The page put out while a reply still held it kept its bytes, and still counts.
  EXPECT_EQ(bodyOf(*held), heldBytes);
  // The last page is kept; the first ones were put out long ago.
  const uint64_t hits0 = hits;
  (void)serve(cache, paste(63), View::raw);
  EXPECT_EQ(hits, hits0 + 1);
  (void)serve(cache, paste(0), View::page);
  EXPECT_EQ(hits, hits0 + 1);
  held.reset();
  EXPECT_LE(memfdBytes(), cache.usage().arenaBytes);
}

TEST_F(ViewCacheTest, ThreadsShareTheBound) {
  const uint64_t cap = 256 * 1024;
  ViewCache cache(cap, templDir(), 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 64; ++i) {
        auto r = serve(cache, paste((i + 16 * t) % 64), i % 2 ? View::raw : View::page, t);
        EXPECT_TRUE(r);
        EXPECT_LE(cache.bytes(), cap);
      }
    });
  }
  for (auto& t : threads) t.join();
  CacheUsage u = cache.usage();
  EXPECT_LE(u.bytes, cap);
  EXPECT_GT(u.entries, 0u);
  EXPECT_LE(u.descriptors, 4u);
}

}  // namespace
}  // namespace quippa
