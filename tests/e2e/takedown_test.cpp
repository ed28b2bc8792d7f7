#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

std::string pasteFile(const std::string& content) {
  return "# Title: t\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.000000001\n# Language: text\n" +
         content;
}

// nginx's cache entry for `key`: a binary head, the "KEY:" line, then the answer it keeps.
std::string cacheEntry(const std::string& key) {
  static constexpr char kHead[] = "\x05\0\0\0\0\0\0\0\xff\x01garbage";
  return std::string(kHead, sizeof kHead - 1) + "\nKEY: " + key +
         "\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntext";
}

// Runs quippa-takedown with `args` in `cwd`: its exit status, and its standard output and error.
Outcome takedown(const std::string& cwd, const std::string& args) {
  std::string out = cwd + "/takedown.out", err = cwd + "/takedown.err";
  std::string cmd =
      "cd '" + cwd + "' && '" QUIPPA_TAKEDOWN "' " + args + " >'" + out + "' 2>'" + err + "'";
  int status = std::system(cmd.c_str());
  Outcome o;
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const std::string& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

unsigned statusOf(const Server& s, const std::string& path) {
  std::string reply = s.exchange(request("GET", path));
  return reply.size() > 12 ? static_cast<unsigned>(std::atoi(reply.c_str() + 9)) : 0;
}

void setup(const ScratchDir& d) {
  d.write("tmpl/paste.html", "<!DOCTYPE html>\n<title>{{TITLE}}</title>\n{{CONTENT}}</html>\n");
  d.write("pastes/" + kId, pasteFile("to be taken down\n"));
  d.write("pastes/" + kOther, pasteFile("stays\n"));
  d.write("outside", "not a paste\n");
  fs::create_symlink(d.path() + "/outside", d.path() + "/pastes/aaaaaaaaaaaaaaaa");
  d.mkdir("pastes/bbbbbbbbbbbbbbbb");
  d.write("cache/a/1f/entry1", cacheEntry("https://paste.example.org/" + kId));
  d.write("cache/b/2e/entry2", cacheEntry("https://paste.example.org/" + kId + "/raw?x=1"));
  d.write("cache/c/3d/entry3", cacheEntry("https://paste.example.org//" + kId + "/%74ext"));
  d.write("cache/d/4c/entry4", cacheEntry("httpquippa/" + kId + "/json"));
  d.write("cache/e/5b/entry5", cacheEntry("https://paste.example.org/" + kOther + "/text"));
  d.write("cache/e/5b/entry6", cacheEntry("https://paste.example.org/static/" + kId));
  d.write("cache/e/5b/entry7", cacheEntry("https://paste.example.org/" + kId + "/text/more"));
  d.write("cached-outside", cacheEntry("https://paste.example.org/" + kId + "/text"));
  fs::create_symlink(d.path() + "/cached-outside", d.path() + "/cache/e/5b/link");
}

// A paste the views have cached is 404 at once after a takedown, which removes exactly its file and
// its cache entries; the other paste, its entries and what links elsewhere stay.
TEST(Takedown, RemovesThePasteAndItsCacheEntries) {
  Server s("", setup);
  const std::string dir = s.dir().path();
  // Views of every kind, twice, so the view cache holds them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int i = 0; i < 2; ++i) {
    for (std::string v : {"", "/raw", "/text"}) ASSERT_EQ(statusOf(s, "/" + kId + v), 200u) << v;
  }

  Outcome o = takedown(dir, "-c quippa.cfg --nginx-cache cache " + kId);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_NE(o.out.find(kId + ": removed ./pastes/" + kId), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("paste_dir ./pastes is relative"), std::string::npos) << o.out;
  for (std::string e : {"a/1f/entry1", "b/2e/entry2", "c/3d/entry3", "d/4c/entry4"}) {
    EXPECT_FALSE(fs::exists(dir + "/cache/" + e)) << e;
    EXPECT_NE(o.out.find("purged cache/" + e), std::string::npos) << o.out;
  }
  for (const std::string& e :
       std::vector<std::string>{"cache/e/5b/entry5", "cache/e/5b/entry6", "cache/e/5b/entry7",
                                "cached-outside", "pastes/" + kOther, "outside"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + e)) << e;
  }
  EXPECT_TRUE(fs::is_symlink(dir + "/cache/e/5b/link"));
  for (std::string v : {"", "/raw", "/text"}) EXPECT_EQ(statusOf(s, "/" + kId + v), 404u) << v;
  EXPECT_EQ(statusOf(s, "/" + kOther), 200u);

  // Again: the file is gone (status 1), and nothing is left to purge.
  o = takedown(dir, "-c quippa.cfg --nginx-cache cache " + kId);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.err.find("no such file or directory"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("nothing cached in cache"), std::string::npos) << o.out;
}

// What is not a paste ID, or not a regular file inside paste_dir, is refused and left alone, and
// the IDs beside it are still taken down.
TEST(Takedown, RefusesWhatIsNotAPasteFile) {
  ScratchDir d;
  setup(d);
  d.write("quippa.cfg", "paste_dir=" + d.path() + "/pastes\n");
  struct Case {
    std::string arg, said;
  } cases[] = {
      {"0123456789ABCDEF", "not a paste ID"},
      {"0123456789abcde", "not a paste ID"},
      {"0123456789abcdef0", "not a paste ID"},
      {"../outside", "not a paste ID"},
      {"'0123456789abcde/'", "not a paste ID"},
      {"''", "not a paste ID"},
      {"aaaaaaaaaaaaaaaa", "is not a regular file"},  // a link to a file outside
      {"bbbbbbbbbbbbbbbb", "is not a regular file"},  // a directory
      {"cccccccccccccccc", "no such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome o = takedown(d.path(), "-c quippa.cfg --nginx-cache=cache " + c.arg + " " + kOther);
    EXPECT_EQ(o.exitCode, 1) << c.arg;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << c.arg << ": " << o.err;
    EXPECT_NE(o.out.find(kOther + ": removed"), std::string::npos) << c.arg << ": " << o.out;
    d.write("pastes/" + kOther, pasteFile("stays\n"));
  }
  EXPECT_EQ(d.read("outside"), "not a paste\n");
  EXPECT_TRUE(fs::is_symlink(d.path() + "/pastes/aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::is_directory(d.path() + "/pastes/bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(d.path() + "/pastes/" + kId));
  EXPECT_TRUE(fs::exists(d.path() + "/cache/a/1f/entry1"));

  // A configuration that cannot be read, no ID, or an unknown option: nothing done.
  for (const std::string& args :
       std::vector<std::string>{"-c missing.cfg " + kId, "-c quippa.cfg", "-x " + kId, "-c"}) {
    Outcome o = takedown(d.path(), args);
    EXPECT_NE(o.exitCode, 0) << args;
  }
  EXPECT_TRUE(fs::exists(d.path() + "/pastes/" + kId));
  // No cache directory: the paste still goes.
  Outcome o = takedown(d.path(), "-c quippa.cfg --nginx-cache nocache " + kId);
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_NE(o.out.find("no nginx cache at nocache"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(d.path() + "/pastes/" + kId));
}

}  // namespace
}  // namespace e2e
