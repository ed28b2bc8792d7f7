#include "paste.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/sha256.hpp"

namespace quippa {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string fileText(const Paste& p) {
  return "# Title: " + p.title + "\n# Date: " + p.date + "\n# Language: " + p.lang + "\n" +
         p.content;
}

// A scratch directory for pastes, with the log captured in memory.
class PasteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "paste_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/pastes";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    logFd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(logFd_, 0);
    log::setOutput(logFd_, "");
  }
  void TearDown() override {
    log::setOutput(2, "");
    log::drain(std::chrono::seconds(10));
    ::close(logFd_);
    for (auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    fs::remove_all(root_);
  }

  // The log records written so far, without their time stamps.
  std::vector<std::string> records() {
    log::drain(std::chrono::seconds(10));
    std::string all;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(logFd_, buf, sizeof buf, at)) > 0; at += n) {
      all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string rec = all.substr(start, nl - start);
      if (rec.empty()) continue;  // the second newline of a record ending in "\n"
      out.push_back(rec.substr(std::min(rec.size(), size_t{27})));  // "YYYY/MM/DD HH:MM:SS.uuuuuu "
    }
    return out;
  }

  void clearLog() {
    log::drain(std::chrono::seconds(10));
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    ASSERT_EQ(::lseek(logFd_, 0, SEEK_SET), 0);
  }

  // Mounts a fresh tmpfs at `dir_` with `options`; false where mounting is not permitted.
  bool mountTmpfs(unsigned long flags, const char* options) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options) != 0) return false;
    mounts_.push_back(dir_);
    return true;
  }

  Result<std::string> store(const std::string& title, const std::string& date,
                            const std::string& content, const std::string& destDir,
                            const std::string& lang) {
    return pastes_.store(title, date, content, destDir, lang);
  }

  Store pastes_;
  std::string root_, dir_;
  int logFd_ = -1;
  std::vector<std::string> mounts_;
};

// The ID is the first window of the digest of title, date, lang and content in that order; the
// file is the three header lines and the content byte for byte.
TEST_F(PasteStore, FileFormatAndId) {
  struct Case {
    Paste p;
    std::string wantId;  // empty: the first window of the digest computed here
  } cases[] = {
      // title + date + lang + content = "abc", a known digest, so the field order is pinned.
      {{"ab", "", "c", ""}, "ba7816bf8f01cfea"},
      {{"", "", "", "abc"}, "ba7816bf8f01cfea"},
      {{"t", "2026-12-20 07:00:00.5 +0000 UTC m=+1.000000001", "go", "x\r\ny\n"}, ""},
      {{"a: b", "d", "", std::string("no final newline \0 nul", 22)}, ""},
      {{"", "", "", std::string(70000, 'z')}, ""},
  };
  for (auto& c : cases) {
    auto [id, err] = store(c.p.title, c.p.date, c.p.content, dir_, c.p.lang);
    ASSERT_FALSE(err) << err.text;
    std::string want = c.wantId.empty()
                           ? sha256Hex({c.p.title, c.p.date, c.p.lang, c.p.content}).substr(0, 16)
                           : c.wantId;
    EXPECT_EQ(id, want);
    EXPECT_EQ(readFile(dir_ + "/" + id), fileText(c.p));
    fs::remove(dir_ + "/" + id);
  }
  std::string hash = sha256Hex({"ab", "", "c", ""});
  auto recs = records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0], "  `-- hash: " + hash);
  EXPECT_EQ(recs[1], "  `-- saving new paste to : " + dir_ + "/" + hash.substr(0, 16));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{});  // no temporary file stays
}

// A line break in the title or the language becomes a blank before hashing and writing, so the
// file always has its three header lines; the content keeps every byte.
TEST_F(PasteStore, HeaderLinesCannotBeForged) {
  const std::string title = "T\n# Date: 1999-01-01 FORGED\r\n# Language: python";
  const std::string lang = "go\r# x\n";
  auto [id, err] = store(title, "d", "a\r\nb\n", dir_, lang);
  ASSERT_FALSE(err) << err.text;
  const std::string blankTitle = "T # Date: 1999-01-01 FORGED  # Language: python";
  EXPECT_EQ(headerValue(title), blankTitle);
  EXPECT_EQ(id, sha256Hex({blankTitle, "d", "go # x ", "a\r\nb\n"}).substr(0, 16));
  EXPECT_EQ(readFile(dir_ + "/" + id),
            "# Title: " + blankTitle + "\n# Date: d\n# Language: go # x \na\r\nb\n");
  auto [p, rerr] = retrieve(dir_ + "/" + id);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(p.title, "T # Date");
  EXPECT_EQ(p.date, "d");
  EXPECT_EQ(p.lang, "go # x");
}

TEST_F(PasteStore, EveryFieldByteChangesTheId) {
  auto [a, errA] = store("t", "2026-12-20 07:00:00 +0000 UTC m=+1.000000001", "c", dir_, "l");
  auto [b, errB] = store("t", "2026-12-20 07:00:00 +0000 UTC m=+1.000000002", "c", dir_, "l");
  // Same bytes joined, split differently between the fields: the same digest, the next window.
  auto [c, errC] = store("t2026-12-20 07:00:00 +0000 UTC m=+1.000000001", "", "c", dir_, "l");
  ASSERT_FALSE(errA || errB || errC);
  EXPECT_NE(a.substr(0, 4), b.substr(0, 4));
  EXPECT_EQ(
      c, sha256Hex({"t", "2026-12-20 07:00:00 +0000 UTC m=+1.000000001", "l", "c"}).substr(1, 16));
}

TEST_F(PasteStore, ModeIs0644BeforeTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    mode_t old = ::umask(mask);
    auto [id, err] = store("m", std::to_string(mask), "", dir_, "");
    ::umask(old);
    ASSERT_FALSE(err);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/" + id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask) << "umask " << mask;
  }
}

// Taken candidates are skipped without a record; a name that appears between the status query and
// the creation (here a dangling link, whose status says "missing") fails the creation, is logged
// and is left alone.
TEST_F(PasteStore, CandidateWalk) {
  std::string hash = sha256Hex({"t", "d", "l", "c"});
  auto at = [&](size_t i) { return dir_ + "/" + hash.substr(i, 16); };
  writeFile(at(0), "first");
  ASSERT_EQ(::symlink("nowhere", at(1).c_str()), 0);
  ASSERT_EQ(::mkdir(at(2).c_str(), 0755), 0);

  auto [id, err] = store("t", "d", "c", dir_, "l");
  ASSERT_FALSE(err);
  EXPECT_EQ(id, hash.substr(3, 16));
  EXPECT_EQ(readFile(at(0)), "first");
  char target[16] = {};
  EXPECT_EQ(::readlink(at(1).c_str(), target, sizeof target - 1), 7);
  EXPECT_EQ(listDir(dir_).size(), 4u);
  EXPECT_EQ(records(), (std::vector<std::string>{"  `-- hash: " + hash,
                                                 "Cannot create the paste: " + at(1) + "!",
                                                 "  `-- saving new paste to : " + at(3)}));
}

TEST_F(PasteStore, AllCandidatesTakenNeverTriesTheLastWindow) {
  std::string hash = sha256Hex({"t", "d", "l", "c"});
  for (size_t i = 0; i < 48; ++i) writeFile(dir_ + "/" + hash.substr(i, 16), "x");
  auto [id, err] = store("t", "d", "c", dir_, "l");
  EXPECT_EQ(id, "");
  EXPECT_EQ(err.text, "cannot store the paste...sorry");
  EXPECT_EQ(err.code, EEXIST);
  EXPECT_EQ(records(), std::vector<std::string>{"  `-- hash: " + hash});
  EXPECT_FALSE(fs::exists(dir_ + "/" + hash.substr(48, 16)));
}

// Stores keep the paste directory open between pastes: when its path comes to name another
// directory, the next paste goes to the one the path names now.
TEST_F(PasteStore, DirectoryReplacedUnderItsPath) {
  auto [first, err1] = store("t", "d1", "c", dir_, "l");
  ASSERT_FALSE(err1) << err1.text;
  ASSERT_EQ(::rename(dir_.c_str(), (root_ + "/old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  auto [second, err2] = store("t", "d2", "c", dir_, "l");
  ASSERT_FALSE(err2) << err2.text;
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{second});
  EXPECT_EQ(listDir(root_ + "/old"), std::vector<std::string>{first});
}

// Where a file system has no unnamed files, temporary files get hidden names in .tmp, made with the
// paste directory's permission bits; a .tmp that is gone, not a directory of this mount, or a link
// elsewhere costs nothing but its use: the paste is stored, with the same records, and nothing is
// written where .tmp points.
TEST_F(PasteStore, HiddenNamesAreStagedInTheirOwnDirectory) {
  pastes_.stageUnderHiddenNames(true);
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<bool(const std::string& dir)> prepare;  // false: cannot be set up here
  } cases[] = {
      {"fresh", [](const std::string&) { return true; }},
      {"removed after the first store",
       [this](const std::string& dir) {
         if (store("t", "first", "c", dir, "l").err) return false;
         fs::remove_all(dir + "/.tmp");
         return true;
       }},
      {"a link elsewhere",
       [&](const std::string& dir) {
         return ::symlink(elsewhere.c_str(), (dir + "/.tmp").c_str()) == 0;
       }},
      {"a file",
       [](const std::string& dir) {
         writeFile(dir + "/.tmp", "x");
         return true;
       }},
      {"a mount of this file system",
       [&](const std::string& dir) {
         return ::mkdir((dir + "/.tmp").c_str(), 0755) == 0 &&
                ::mount(elsewhere.c_str(), (dir + "/.tmp").c_str(), nullptr, MS_BIND, nullptr) == 0;
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = root_ + "/case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);  // bits a umask of 022 would take
    if (!c.prepare(dir)) {
      std::cout << "  (skipped here: " << c.name << ")\n";
      continue;
    }
    clearLog();
    std::string hash = sha256Hex({"t", "d", "l", "c"});
    auto [id, err] = store("t", "d", "c", dir, "l");
    ::umount2((dir + "/.tmp").c_str(), MNT_DETACH);
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(id, hash.substr(0, 16));
    EXPECT_EQ(records(),
              (std::vector<std::string>{"  `-- hash: " + hash,
                                        "  `-- saving new paste to : " + dir + "/" + id}));
    EXPECT_EQ(readFile(dir + "/" + id), fileText({"t", "d", "l", "c"}));
    for (auto& name : listDir(dir)) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    EXPECT_EQ(listDir(elsewhere), std::vector<std::string>{});
    struct stat st;
    if (std::string(c.name) == "fresh") {
      ASSERT_EQ(::stat((dir + "/.tmp").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0775u);
      EXPECT_EQ(listDir(dir + "/.tmp"), std::vector<std::string>{});
    }
  }
}

// A directory where nothing can be created: one record per candidate, one digit further along the
// digest each time, then the error.
TEST_F(PasteStore, UnwritableDirectory) {
  std::string hash = sha256Hex({"t", "d", "l", "c"});
  struct Case {
    const char* name;
    std::string dir;
    int code;  // the errno the error keeps
  } cases[] = {{"missing", root_ + "/nope", ENOENT},
               {"read-only", dir_, ::geteuid() == 0 ? EROFS : EACCES}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "read-only") {
      if (::geteuid() == 0 ? !mountTmpfs(MS_RDONLY, "size=64k")
                           : ::chmod(dir_.c_str(), 0555) != 0) {
        GTEST_SKIP() << "cannot make a read-only directory here";
      }
    }
    clearLog();
    auto [id, err] = store("t", "d", "c", c.dir, "l");
    EXPECT_EQ(id, "");
    EXPECT_EQ(err.text, "cannot store the paste...sorry");
    EXPECT_EQ(err.code, c.code);
    std::vector<std::string> want{"  `-- hash: " + hash};
    for (size_t i = 0; i < 48; ++i) {
      want.push_back("Cannot create the paste: " + c.dir + "/" + hash.substr(i, 16) + "!");
    }
    EXPECT_EQ(records(), want);
    EXPECT_EQ(listDir(c.dir), std::vector<std::string>{});
  }
}

// A full file system: every candidate fails and neither a partial file nor a temporary file stays;
// the space is free again for a paste that fits.
TEST_F(PasteStore, FullDiskLeavesNothing) {
  if (!mountTmpfs(0, "size=64k")) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  auto [id, err] = store("big", "d", std::string(1 << 20, 'x'), dir_, "");
  EXPECT_EQ(id, "");
  EXPECT_EQ(err.text, "cannot store the paste...sorry");
  EXPECT_EQ(err.code, ENOSPC);
  EXPECT_EQ(records().size(), 49u);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{});

  auto [small, err2] = store("small", "d", std::string(40000, 'y'), dir_, "");
  ASSERT_FALSE(err2) << err2.text;
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{small});
}

// Identical fields stored at once: each caller gets its own candidate, nothing is overwritten and
// every file reads back whole. Only 48 candidates exist, so of 64 callers 16 fail cleanly.
TEST_F(PasteStore, ConcurrentIdenticalStores) {
  constexpr int kThreads = 64;
  const Paste p{"same", "2026-12-20 07:00:00 +0000 UTC m=+1.000000001", "txt",
                std::string(100000, 'q') + "\n"};
  std::vector<Result<std::string>> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = store(p.title, p.date, p.content, dir_, p.lang);
    });
  }
  for (auto& t : threads) t.join();

  std::string hash = sha256Hex({p.title, p.date, p.lang, p.content});
  std::set<std::string> ids, want;
  int failed = 0;
  for (auto& r : results) {
    if (r.err) {
      EXPECT_EQ(r.err.text, "cannot store the paste...sorry");
      EXPECT_EQ(r.value, "");
      ++failed;
    } else {
      ids.insert(r.value);
    }
  }
  for (size_t i = 0; i < 48; ++i) want.insert(hash.substr(i, 16));
  EXPECT_EQ(failed, kThreads - 48);
  EXPECT_EQ(ids, want);
  auto names = listDir(dir_);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  for (auto& id : ids) EXPECT_EQ(readFile(dir_ + "/" + id), fileText(p)) << id;
}

// A process killed in the middle of a burst of stores leaves only complete paste files, each named
// by a window of the digest of its own fields, and no temporary file.
TEST_F(PasteStore, KilledMidBurstLeavesOnlyWholePastes) {
#if defined(__SANITIZE_THREAD__)
  // The child starts threads, and the log's writer makes this process multi-threaded at the fork:
  // ThreadSanitizer refuses that. The release and address-sanitizer runs keep the test.
  GTEST_SKIP() << "ThreadSanitizer cannot follow threads started after a multi-threaded fork";
#endif
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto content = [](const std::string& date) {
    std::string c;
    while (c.size() < 300000) c += date + " line of content\n";
    return c;
  };
  // The log's writer thread is not in the child: fork while it waits for records, holding no lock.
  log::drain(std::chrono::seconds(10));
  ::usleep(10000);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    log::setOutput(devnull, "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0;; ++n) {
          std::string date = std::to_string(t) + ":" + std::to_string(n);
          auto [id, err] = store("burst", date, content(date), dir_, "txt");
          if (!err && n == 0 && t == 0) (void)!::write(ready[1], "x", 1);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char c = 0;
  bool started = ::poll(&pfd, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
  if (!started) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(started) << "the child stored nothing";
  ::usleep(30000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto names = listDir(dir_);
  EXPECT_FALSE(names.empty());
  for (auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), 16u);
    ASSERT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string text = readFile(dir_ + "/" + name);
    // The fields hold no line break: the header is the first three lines.
    size_t l1 = text.find('\n'), l2 = text.find('\n', l1 + 1), l3 = text.find('\n', l2 + 1);
    ASSERT_NE(l3, std::string::npos);
    Paste p{text.substr(9, l1 - 9), text.substr(l1 + 9, l2 - l1 - 9),
            text.substr(l2 + 13, l3 - l2 - 13), text.substr(l3 + 1)};
    EXPECT_EQ(fileText(p), text);
    EXPECT_EQ(p.content, content(p.date));
    std::string hash = sha256Hex({p.title, p.date, p.lang, p.content});
    size_t offset = hash.find(name);
    EXPECT_TRUE(offset != std::string::npos && offset < 48);
  }
}

// Stored fields come back with these changes: title and language cut at their first ":", blanks
// at the ends of header values dropped, every content line ended by "\n", "\r" before it dropped.
TEST_F(PasteStore, ReadBack) {
  struct Case {
    const char* name;
    std::string file;
    Paste want;
  } cases[] = {
      {"plain",
       "# Title: hello\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.5\n# Language: go\nint x;\n",
       {"hello", "2026-12-20 07:00:00 +0000 UTC m=+1.5", "go", "int x;\n"}},
      {"title and lang cut at their colon",
       "# Title: word: second\n# Date: a:b:c\n# Language: c:d\n",
       {"word", "a:b:c", "c", ""}},
      {"only blanks trimmed",
       "# Title:  \tx\t  \n# Date:   d  \n# Language:\t l\n",
       {"\tx\t", "d", "\t l", ""}},
      {"crlf and no final newline",
       "# Title: t\r\n# Date: d\r\n# Language: l\r\na\r\nb\r\nlast",
       {"t", "d", "l", "a\nb\nlast\n"}},
      {"empty lines kept",
       "# Title: t\n# Date: d\n# Language: l\n\n\nx\n\n",
       {"t", "d", "l", "\n\nx\n\n"}},
      {"nul bytes",
       std::string("# Title: a\0b\n# Date: d\n# Language: l\nx\0y", 40),
       {std::string("a\0b", 3), "d", "l", std::string("x\0y\n", 4)}},
      {"header lines without a colon", "title\ndate\nlang\ncontent\n", {"", "", "", "content\n"}},
      {"fewer than three lines", "# Title: t\n# Date: d", {"t", "d", "", ""}},
      {"empty file", "", {"", "", "", ""}},
      {"over-long title line",
       "# Title: " + std::string(70000, 't') + "\n# Date: d\n# Language: l\nx\n",
       {"", "", "", ""}},
      {"over-long content line",
       "# Title: t\n# Date: d\n# Language: l\nkept\n" + std::string(65536, 'x') + "\nlost\n",
       {"t", "d", "l", "kept\n"}},
      {"longest content line",
       "# Title: t\n# Date: d\n# Language: l\n" + std::string(65535, 'x') + "\nz",
       {"t", "d", "l", std::string(65535, 'x') + "\nz\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/0123456789abcdef";
    writeFile(path, c.file);
    auto [p, err] = retrieve(path);
    EXPECT_FALSE(err) << err.text;
    EXPECT_EQ(p.title, c.want.title);
    EXPECT_EQ(p.date, c.want.date);
    EXPECT_EQ(p.lang, c.want.lang);
    EXPECT_EQ(p.content, c.want.content);
  }
}

TEST_F(PasteStore, StoreThenRetrieve) {
  auto [id, err] =
      store("a: b ", "2026-12-20 07:00:00.25 +0100 CET m=+3.000000001", "x\r\ny", dir_, "c++");
  ASSERT_FALSE(err);
  auto [p, rerr] = retrieve(dir_ + "/" + id);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(p.title, "a");
  EXPECT_EQ(p.date, "2026-12-20 07:00:00.25 +0100 CET m=+3.000000001");
  EXPECT_EQ(p.lang, "c++");
  EXPECT_EQ(p.content, "x\ny\n");
}

TEST_F(PasteStore, RetrieveErrors) {
  writeFile(dir_ + "/x", "# Title: must not be read\n");
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
      {dir_ + "/x/y", "open " + dir_ + "/x/y: not a directory"},
      {dir_ + "/" + std::string(300, 'n'),
       "open " + dir_ + "/" + std::string(300, 'n') + ": file name too long"},
      // Cut at the NUL this would name the file "x".
      {dir_ + std::string("/x\0/other", 9),
       "open " + dir_ + std::string("/x\0/other", 9) + ": invalid argument"},
      {dir_, "read " + dir_ + ": is a directory"},
  };
  for (auto& c : cases) {
    auto [p, err] = retrieve(c.uri);
    EXPECT_EQ(err.text, c.want);
    EXPECT_EQ(p.title + p.date + p.lang + p.content, "");
  }
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((dir_ + "/x").c_str(), 0), 0);
    EXPECT_EQ(retrieve(dir_ + "/x").err.text, "open " + dir_ + "/x: permission denied");
  }
}

}  // namespace
}  // namespace quippa
