// The paste directory's file system full or read-only: what the health check, -t, the submission
// and the metrics say. Needs a tmpfs mounted on the paste directory (root); skipped otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A tmpfs on `dir` with `options` for as long as it lives.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const char* options, unsigned long flags = 0) : dir_(std::move(dir)) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount(unsigned long flags, const char* options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

void withSite(const ScratchDir& d) {
  d.write("tmpl/index.html", "<html>front</html>\n");
  d.write("tmpl/paste.html", "<html>{{.Title}}</html>\n");
}

std::string health(const Server& s) { return bodyOf(s.exchange(request("GET", "/-/healthy"))); }

// Bytes the file system of `dir` has free for this user.
uint64_t freeBytes(const std::string& dir) {
  struct statvfs v {};
  ::statvfs(dir.c_str(), &v);
  return uint64_t{v.f_bavail} * v.f_frsize;
}

// Writes `bytes` into `path` (fewer when the disk fills first).
void fill(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(4096, 'f');
  for (uint64_t done = 0; done < bytes;) {
    ssize_t n = ::write(fd, block.data(), std::min<uint64_t>(block.size(), bytes - done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
}

#define NEED_MOUNT(m) \
  if (!(m).mounted()) \
  GTEST_SKIP()        \
      << "mounting a tmpfs is not permitted here: the full and read-only disks are left out"

// Ready while a paste of max_size fits with 64 KiB to spare and an inode is free; "no space left"
// otherwise, and ready again once room is made, checked afresh at every request.
TEST(Disk, HealthKnowsTheRoomLeft) {
  Server s("max_size=8192\n", withSite);
  const std::string pastes = s.dir().path() + "/pastes";
  Tmpfs disk(pastes, "size=1m,nr_inodes=8");
  NEED_MOUNT(disk);
  EXPECT_EQ(health(s), "ok\n");

  // Free bytes just below max_size and 64 KiB, then just above.
  const uint64_t need = 8192 + 65536;
  fill(pastes + "/filler", freeBytes(pastes) - need + 4096);
  ASSERT_LT(freeBytes(pastes), need);
  EXPECT_EQ(health(s), "not ready: no space left on ./pastes\n");
  fs::resize_file(pastes + "/filler", fs::file_size(pastes + "/filler") - 8192);
  ASSERT_GE(freeBytes(pastes), need);
  EXPECT_EQ(health(s), "ok\n");
  fs::remove(pastes + "/filler");

  // No inode left.
  std::vector<std::string> made;
  for (int i = 0; i < 16; ++i) {
    std::string p = pastes + "/f" + std::to_string(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) break;
    ::close(fd);
    made.push_back(p);
  }
  EXPECT_EQ(health(s), "not ready: no space left on ./pastes\n");
  for (auto& p : made) fs::remove(p);
  EXPECT_EQ(health(s), "ok\n");
}

// A read-only paste directory, as ProtectSystem=strict makes one: the health check and -t say so.
TEST(Disk, ReadOnlyPasteDir) {
  ScratchDir d;
  withSite(d);
  d.mkdir("pastes");
  d.write("quippa.cfg", "bind_addr=127.0.0.1\nbind_port=8\n");
  Tmpfs ro(d.path() + "/pastes", "size=64k", MS_RDONLY);
  NEED_MOUNT(ro);
  Outcome r = runQuippa({"quippa", "-t"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "quippa: access ./pastes: read-only file system\nquippa: configuration file "
            "./quippa.cfg test failed\n");

  Server s("", withSite);
  Tmpfs served(s.dir().path() + "/pastes", "size=64k", MS_RDONLY);
  NEED_MOUNT(served);
  EXPECT_EQ(health(s), "not ready: access ./pastes: read-only file system\n");
}

// Each failed store counts once, by the errno of its first candidate, beside the failures' total;
// every reason shows from the first scrape. The store's records stay 48 per failed paste.
TEST(Disk, StoreErrorsByReason) {
  Server s("metrics=true\n", withSite);
  const std::string pastes = s.dir().path() + "/pastes";
  Tmpfs disk(pastes, "size=256k");
  NEED_MOUNT(disk);
  const char* reasons[] = {"ENOSPC", "EROFS", "EACCES", "EDQUOT", "EIO", "ENOENT", "other"};
  auto scrape = [&] { return "\n" + bodyOf(s.exchange(request("GET", "/-/metrics"))); };
  auto expectCounts = [&](long long enospc, long long erofs) {
    std::string text = scrape();
    long long sum = 0;
    for (const char* r : reasons) {
      long long n = sampleOf(text, fmt::format("quippa_store_errors_total{{reason=\"{}\"}}", r));
      EXPECT_GE(n, 0) << r << text;
      sum += n;
    }
    EXPECT_EQ(sampleOf(text, R"(quippa_store_errors_total{reason="ENOSPC"})"), enospc);
    EXPECT_EQ(sampleOf(text, R"(quippa_store_errors_total{reason="EROFS"})"), erofs);
    EXPECT_EQ(sampleOf(text, "quippa_store_failures_total"), sum);
  };
  expectCounts(0, 0);

  fill(pastes + "/filler", 1 << 20);  // to the last byte
  std::string reply = s.exchange(request("POST", "/", "", "paste=x"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
  EXPECT_EQ(bodyOf(reply), "cannot store the paste...sorry\n");
  EXPECT_EQ(health(s), "not ready: no space left on ./pastes\n");
  expectCounts(1, 0);

  fs::remove(pastes + "/filler");
  ASSERT_TRUE(disk.remount(MS_RDONLY, "size=256k"));
  EXPECT_TRUE(s.exchange(request("POST", "/", "", "paste=y")).starts_with("HTTP/1.1 503 "));
  expectCounts(1, 1);
  std::string log = s.log();
  size_t records = 0;
  for (size_t at = 0; (at = log.find("Cannot create the paste: ", at)) != std::string::npos; ++at)
    ++records;
  EXPECT_EQ(records, 96u);
}

}  // namespace
}  // namespace e2e
