// What identifies a file's contents without reading them: device, inode, size and both times to
// the nanosecond, and when such a stamp may be trusted to change with every write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace quippa {

// The stat(2) fields a write, a replacement or a removal changes.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
  timespec mtime{};
  timespec ctime{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

// The stamp of `st`.
FileStamp stampOf(const struct stat& st);

// The stamp of the regular file `path` (stat(2), following links); false when the call fails or
// the path names anything but a regular file.
bool stampRegular(const std::string& path, FileStamp& out);

// Whether contents read after taking `s` at the wall-clock time `takenAt` may be kept on the word
// of `s` alone: both of its times lie over a second (two for a file system that keeps whole
// seconds) before `takenAt`, so a later write in the same clock tick cannot leave them unchanged.
bool settled(const FileStamp& s, const timespec& takenAt);

// The wall-clock time file times are compared with.
timespec wallNow();

}  // namespace quippa
