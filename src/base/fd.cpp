/*
 * Holds descriptors by value and repeats the read and write system calls until a whole file or
 * buffer is through. The loops borrow a plain descriptor number and never close it. They retry a
 * call interrupted by a signal and return any other failure as an errno value, with 0 for success.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quippa {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The exchange empties `o`, so only one object is left to close the descriptor.
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = path.find('\0') != std::string::npos ? (errno = EINVAL, -1)
                                                : ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    // Saved at once, because building the error text may itself change errno.
    int code = errno;
    Error err = osError("open", path, code);
    errno = code;
    return {UniqueFd(), std::move(err)};
  }
  return {UniqueFd(fd), {}};
}

int readAll(int fd, std::string& buf, size_t& len) {
  for (;;) {
    // Keep room for a whole small file plus the read that sees the end.
    if (buf.size() - len < 4096) buf.resize(std::max<size_t>(buf.size() * 2, 16384));
    // An empty buffer starts at 16384 bytes and doubles once more than 12288 are held.
    size_t room = buf.size() - len;
    ssize_t n = ::read(fd, buf.data() + len, room);
    if (n > 0) {
      len += static_cast<size_t>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int readRegular(int fd, uint64_t size, FileBytes& out) {
  out.room = static_cast<size_t>(size) + 1;
  out.data.reset(new char[out.room]);  // not cleared: the read writes every byte kept
  out.size = 0;
  for (;;) {
    // Full means the file outgrew `size`: with 100 given and 150 present, the first read fills
    // 101, the room becomes 202, and the next read's 49 bytes end the loop.
    if (out.size == out.room) {
      std::unique_ptr<char[]> bigger(new char[2 * out.room]);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
      out.room *= 2;
    }
    size_t room = out.room - out.size;
    ssize_t n = ::read(fd, out.data.get() + out.size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      out = FileBytes();
      return e;
    }
    out.size += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room)
      return 0;  // a regular file's read comes up short only at its end
  }
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace quippa
