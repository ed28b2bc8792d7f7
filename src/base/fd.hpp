// File descriptors owned by value, and the open, read-all and write-all loops every file user
// shares.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace quippa {

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1);
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// open(2) of `path` with `flags` | O_CLOEXEC and `mode`. A path holding a NUL byte would be cut
// short by the system and could name another file: it fails with EINVAL. The error is
// "open PATH: reason", and errno holds the reason's code.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Reads `fd` to its end into `buf` after the `len` bytes it holds; returns 0 or the errno of the
// read that failed. `buf.size()` is the room, grown as needed and never shrunk, so a buffer reused
// from call to call is not cleared each time; `len` ends as the bytes held.
int readAll(int fd, std::string& buf, size_t& len);

// A file's bytes as read: `size` bytes at `data`, in room that was not cleared before the read
// filled it (clearing it would cost about as much as the read's own copy).
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t room = 0;  // bytes allocated at `data`

  std::string_view view() const { return {data.get(), size}; }
};

// Reads the regular file `fd`, which fstat gave as `size` bytes, whole into `out`: room for that
// many and one more, so that the read seeing the end needs no other, grown only when the file grew
// meanwhile. Returns 0 or the errno of the read that failed (`out` then holds nothing).
int readRegular(int fd, uint64_t size, FileBytes& out);

// Writes all of `data` to `fd`, retrying short and interrupted writes; returns 0 or the errno
// (EIO for a write that writes nothing).
int writeAll(int fd, std::string_view data);

}  // namespace quippa
