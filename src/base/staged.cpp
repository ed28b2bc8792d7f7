#include "base/staged.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace quippa {

namespace {

// Set once linking an unnamed file has proved impossible here (no /proc and no capability for
// AT_EMPTY_PATH); from then on every file gets a hidden temporary name.
std::atomic<bool> anonymousUnusable{false};

// Temporary names: a dot, so directory listings and paste IDs never match them, the process ID and
// a counter started at a clock reading, so names left by a crashed process seldom collide.
std::atomic<uint64_t> tempCounter{
    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};

// Whether `err`, from an O_TMPFILE open, means the kernel or the file system has no unnamed files.
bool unnamedRefusal(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

bool refusesUnnamedFiles(int dirFd) {
  int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return unnamedRefusal(errno);
  ::close(fd);  // an unnamed file leaves no trace
  return false;
}

int StagedFile::stage(int dirFd, std::string_view data, mode_t mode, int stagingFd) {
  discard();
  dirFd_ = dirFd;
  leftStaging_ = false;
  if (temp_ == Temp::anonymous && !anonymousUnusable.load(std::memory_order_relaxed)) {
    fd_ = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ < 0 && !unnamedRefusal(errno)) return errno;
  }
  tempDirFd_ = stagingFd >= 0 ? stagingFd : dirFd;
  for (int attempt = 0; fd_ < 0; ++attempt) {
    hidden_ = fmt::format(".tmp-{}-{:x}", ::getpid(), tempCounter.fetch_add(1));
    fd_ = ::openat(tempDirFd_, hidden_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ < 0) {
      int e = errno;
      hidden_.clear();
      if (e == EEXIST && attempt < 7) continue;
      // A staging directory that is gone or refuses us costs nothing but its use.
      if (tempDirFd_ == dirFd) return e;
      tempDirFd_ = dirFd;
      leftStaging_ = true;
      attempt = -1;
    }
  }
  int e = writeAll(fd_, data);
  if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
  if (e != 0) discard();
  return e;
}

int StagedFile::link(const std::string& name) {
  if (!hidden_.empty()) {
    return ::linkat(tempDirFd_, hidden_.c_str(), dirFd_, name.c_str(), 0) == 0 ? 0 : errno;
  }
  // The /proc path needs no privilege; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH but no /proc.
  std::string self = fmt::format("/proc/self/fd/{}", fd_);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  int e = errno;
  if (e == ENOENT && ::faccessat(dirFd_, ".", F_OK, 0) == 0) {
    anonymousUnusable.store(true, std::memory_order_relaxed);
  }
  return e;
}

int StagedFile::publish(const std::string& name, bool syncDir) {
  if (fd_ < 0) return EBADF;
  int e = link(name);
  if (e == EEXIST) return e;  // the file stays staged for the next name
  if (e == 0) {
    if (!hidden_.empty()) {
      ::unlinkat(tempDirFd_, hidden_.c_str(), 0);
      hidden_.clear();
    }
    if (!syncDir || ::fsync(dirFd_) == 0) {
      discard();
      return 0;
    }
    // The name may not survive a crash: take it back rather than hand out a link to it.
    e = errno;
    ::unlinkat(dirFd_, name.c_str(), 0);
  }
  discard();
  return e;
}

void StagedFile::discard() {
  if (!hidden_.empty()) {
    ::unlinkat(tempDirFd_, hidden_.c_str(), 0);
    hidden_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quippa
