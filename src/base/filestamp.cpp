#include "base/filestamp.hpp"

namespace quippa {

namespace {

constexpr int64_t kNano = 1000000000;

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNano + t.tv_nsec; }

}  // namespace

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool stampRegular(const std::string& path, FileStamp& out) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return false;
  }
  out = stampOf(st);
  return true;
}

bool settled(const FileStamp& s, const timespec& takenAt) {
  // Times without a fraction most likely come from a file system that keeps whole (or even
  // pairs of) seconds: allow for its granularity too.
  int64_t margin = s.mtime.tv_nsec == 0 && s.ctime.tv_nsec == 0 ? 2 * kNano : kNano;
  int64_t limit = nanos(takenAt) - margin;
  return nanos(s.mtime) < limit && nanos(s.ctime) < limit;
}

timespec wallNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace quippa
