#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSmall = "0123456789abcdef";
const std::string kLarge = "fedcba9876543210";
// The cache trusts no file changed less than a second before it would keep it.
constexpr auto kSettle = std::chrono::milliseconds(1200);

std::string pasteFile(const std::string& title, const std::string& content) {
  return "# Title: " + title +
         "\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.000000001\n# Language: cpp\n" + content;
}

std::string content(size_t size, char fill) {
  std::string s;
  while (s.size() + 1 < size) s += std::string(40, fill) + " <b> & \"q\" 'a'\n";
  s.resize(size - 1);
  return s + "\n";
}

void setup(const ScratchDir& d, const std::string& templ) {
  d.write("tmpl/paste.html", templ);
  d.write("pastes/" + kSmall, pasteFile("small <one>", content(1024, 's')));
  d.write("pastes/" + kLarge, pasteFile("large", content(16384, 'l')));
}

const std::string kTemplate =
    "<!DOCTYPE html>\n<title>{{TITLE}}</title>\n<p>{{DATE}} | "
    "{{LANGUAGE}}</p>\n{{CONTENT}}<p>v0</p></html>\n";

// Overwrites `path` in place with `data` of the same length and puts its modification time back,
// so that only its change time tells.
void rewriteInPlace(const std::string& path, std::string_view data) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<size_t>(st.st_size), data.size());
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Writes `data` to a temporary name beside `path` and renames it over `path`.
void replace(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// Bytes the server's in-memory page files hold.
uint64_t memfdBytes(pid_t pid, int& files) {
  uint64_t total = 0;
  files = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().find("memfd:") == std::string::npos || ec) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    ++files;
  }
  return total;
}

TEST(ViewCache, RepliesAreByteForByteThoseWithoutTheCache) {
  std::vector<std::unique_ptr<Server>> kept, plain;
  for (const std::string& templ : {kTemplate, std::string()}) {
    kept.push_back(std::make_unique<Server>("", [&](const ScratchDir& d) { setup(d, templ); }));
    plain.push_back(
        std::make_unique<Server>("cache_size=0\n", [&](const ScratchDir& d) { setup(d, templ); }));
  }
  std::this_thread::sleep_for(kSettle);
  const std::string paths[] = {"/" + kSmall, "/" + kLarge, "/" + kSmall + "/raw",
                               "/" + kLarge + "/raw", "/0000000000000000"};
  for (size_t t = 0; t < kept.size(); ++t) {
    for (const std::string& path : paths) {
      // On one connection (one event loop): a first request that keeps the page, then one that is
      // answered with it in each of the framings.
      const std::string warm = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
      for (const std::string& req :
           {warm, "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET " + path + " HTTP/1.0\r\n\r\n",
            "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
        std::string want = normalizeDate(plain[t]->exchange(warm + req));
        EXPECT_EQ(normalizeDate(kept[t]->exchange(warm + req)), want) << t << " " << req;
        if (t == 0 && path == "/" + kLarge) {
          EXPECT_NE(want.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        }
      }
    }
    // Many requests on one connection, the way a browser or a load test sends them.
    int fd = kept[t]->connect();
    std::string pipelined, pending;
    for (int i = 0; i < 20; ++i)
      pipelined += "GET " + paths[i % 4] + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, pipelined));
    for (int i = 0; i < 20; ++i) {
      std::string want =
          normalizeDate(plain[t]->exchange("GET " + paths[i % 4] + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got = normalizeDate(readReply(fd, pending));
      EXPECT_EQ(got, want) << i;
    }
    ::close(fd);
  }
}

TEST(ViewCache, EveryChangeShowsOnTheNextRequest) {
  Server s("", [](const ScratchDir& d) { setup(d, kTemplate); });
  std::this_thread::sleep_for(kSettle);
  const std::string dir = s.dir().path();
  // One connection, so one event loop and what it keeps, serves every request.
  int fd = s.connect();
  std::string pending;
  auto get = [&](const std::string& path) {
    EXPECT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return normalizeDate(readReply(fd, pending));
  };
  auto both = [&] { return get("/" + kLarge) + get("/" + kLarge + "/raw") + get("/" + kSmall); };
  std::string before = both();
  EXPECT_EQ(both(), before);
  ASSERT_NE(before.find("<p>v0</p>"), std::string::npos);

  // The template edited in place, its size and modification time as before.
  std::string templ = kTemplate;
  templ.replace(templ.find("v0"), 2, "v1");
  rewriteInPlace(dir + "/tmpl/paste.html", templ);
  EXPECT_NE(get("/" + kLarge).find("<p>v1</p>"), std::string::npos);
  EXPECT_NE(get("/" + kSmall).find("<p>v1</p>"), std::string::npos);

  // A paste replaced under its name (a new inode), and one rewritten in place with the same size.
  replace(dir + "/pastes/" + kLarge, pasteFile("large", content(16384, 'R')));
  rewriteInPlace(dir + "/pastes/" + kSmall, pasteFile("small <one>", content(1024, 'W')));
  std::string large = get("/" + kLarge), raw = get("/" + kLarge + "/raw"),
              small = get("/" + kSmall);
  EXPECT_NE(large.find("RRRRRRRR"), std::string::npos);
  EXPECT_NE(raw.find("RRRRRRRR"), std::string::npos);
  EXPECT_NE(small.find("WWWWWWWW"), std::string::npos);
  EXPECT_EQ(large.find("llllllll"), std::string::npos);
  EXPECT_EQ(small.find("ssssssss"), std::string::npos);

  // Deleted: missing on the next request, in both views.
  ASSERT_EQ(::unlink((dir + "/pastes/" + kLarge).c_str()), 0);
  const std::string missing = "open ./pastes/" + kLarge + ": no such file or directory\n";
  for (std::string path : {"/" + kLarge, "/" + kLarge + "/raw"}) {
    EXPECT_EQ(get(path),
              "HTTP/1.1 404 Not Found\r\nVary: Accept-Encoding\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nDate: DATE\r\n"
              "Content-Length: " +
                  std::to_string(missing.size()) + "\r\n\r\n" + missing);
  }
  // The template gone: its error text, while the bare page still shows.
  ASSERT_EQ(::unlink((dir + "/tmpl/paste.html").c_str()), 0);
  EXPECT_NE(get("/" + kSmall).find("Error was Error opening template file\n"), std::string::npos);
  EXPECT_NE(get("/" + kSmall + "/raw").find("WWWWWWWW"), std::string::npos);
  ::close(fd);
}

TEST(ViewCache, TemplateEditedWhile64ConnectionsReadGetsTheNewOneOnEveryLaterRequest) {
  Server s("", [](const ScratchDir& d) { setup(d, kTemplate); });
  std::this_thread::sleep_for(kSettle);
  const std::string templPath = s.dir().path() + "/tmpl/paste.html";
  // Versions 1 to 4: odd ones edit the file in place (same size, one byte), even ones rename a new
  // file over it. `done` counts the versions whose close() or rename() has returned.
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, failed{0}, checked{0};
  std::vector<std::thread> readers;
  for (int c = 0; c < 64; ++c) {
    readers.emplace_back([&, c] {
      int fd = s.connect();
      std::string pending;
      const std::string path = c % 2 ? "/" + kLarge : "/" + kSmall;
      while (!stop.load()) {
        int atLeast = done.load();
        if (!sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
          ++failed;
          break;
        }
        std::string r = readReply(fd, pending);
        size_t at = r.find("<p>v");
        if (r.empty() || at == std::string::npos) {
          ++failed;
          break;
        }
        int version = r[at + 4] - '0';
        if (version < atLeast) ++stale;
        ++checked;
      }
      ::close(fd);
    });
  }
  for (int v = 1; v <= 4; ++v) {
    // Long enough for the version before to be kept again.
    std::this_thread::sleep_for(kSettle);
    std::string templ = kTemplate;
    templ[templ.find("v0") + 1] = static_cast<char>('0' + v);
    if (v % 2) {
      int fd = ::open(templPath.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, templ.data() + templ.find("<p>v") + 4, 1,
                         static_cast<off_t>(templ.find("<p>v") + 4)),
                1);
      ::close(fd);
    } else {
      replace(templPath, templ);
    }
    done.store(v);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(checked.load(), 64 * 5);
}

TEST(ViewCache, MemoryStaysWithinCacheSize) {
  constexpr uint64_t kCap = 1 << 20;
  Server s("cache_size=" + std::to_string(kCap) + "\n", [](const ScratchDir& d) {
    d.write("tmpl/paste.html", kTemplate);
    for (int i = 0; i < 200; ++i)
      d.write("pastes/p" + std::to_string(i), pasteFile("p", content(16384, 'a' + i % 26)));
  });
  std::this_thread::sleep_for(kSettle);
  int fd = s.connect();
  std::string pending;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      std::string path = "/p" + std::to_string(i) + (i % 2 ? "/raw" : "");
      ASSERT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string r = readReply(fd, pending);
      ASSERT_NE(r.find(std::string(40, static_cast<char>('a' + i % 26))), std::string::npos)
          << path;
    }
    int files = 0;
    EXPECT_LE(memfdBytes(s.pid(), files), kCap);
    EXPECT_GE(files, 1);
    EXPECT_LE(files, static_cast<int>(std::thread::hardware_concurrency()));
  }
  ::close(fd);
}

}  // namespace
}  // namespace e2e
