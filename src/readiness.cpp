/*
 * Asks the file system afresh on every call and keeps no state; each check stops at the first
 * problem and returns it, or an empty Error when there is none.
 */
#include "readiness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"

namespace quippa {

namespace {

// The pointer borrows from `dir`, so it is valid only while that string lives unchanged.
const char* dirPath(const std::string& dir) { return dir.empty() ? "/" : dir.c_str(); }

}  // namespace

Error pasteDirProblem(const std::string& dir) {
  struct stat st;
  if (::stat(dirPath(dir), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("stat", dir, ENOTDIR);
  // Creating a file in a directory takes both write and search permission; access() judges by the
  // real user ID.
  if (::access(dirPath(dir), W_OK | X_OK) != 0) return osError("access", dir, errno);
  return {};
}

Error templatesProblem(const std::string& templDir) {
  for (const char* name : {"index.html", "paste.html"}) {
    std::string path = templDir + "/" + name;
    auto [fd, err] = openFile(path, O_RDONLY | O_NONBLOCK);
    if (err) return err;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error{"open " + path + ": not a regular file"};
  }
  return {};
}

Error spaceProblem(const std::string& dir, uint64_t need) {
  struct statvfs vfs;
  if (::statvfs(dirPath(dir), &vfs) != 0) return osError("statvfs", dir, errno);
  // Widened before multiplying, so a narrower block count cannot overflow: 1000 blocks of 4096
  // give 4096000 bytes, and a `need` of exactly that still fits.
  bool noBytes = uint64_t{vfs.f_bavail} * vfs.f_frsize < need;
  bool noInodes = vfs.f_files > 0 && vfs.f_favail == 0;
  if (noBytes || noInodes) return Error{"no space left on " + dir};
  return {};
}

}  // namespace quippa
