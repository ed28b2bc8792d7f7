#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quippa {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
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
    int code = errno;
    Error err = osError("open", path, code);
    errno = code;
    return {UniqueFd(), std::move(err)};
  }
  return {UniqueFd(fd), {}};
}

int readAll(int fd, std::string& buf, size_t& len, bool regular) {
  for (;;) {
    // Keep room for a whole small file plus the read that sees the end.
    if (buf.size() - len < 4096) buf.resize(std::max<size_t>(buf.size() * 2, 16384));
    size_t room = buf.size() - len;
    ssize_t n = ::read(fd, buf.data() + len, room);
    if (n > 0) {
      len += static_cast<size_t>(n);
      if (regular && static_cast<size_t>(n) < room) return 0;
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int readRegular(int fd, uint64_t size, std::string& out) {
  out.resize(static_cast<size_t>(size) + 1);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(2 * out.size());
    size_t room = out.size() - len;
    ssize_t n = ::read(fd, out.data() + len, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return errno;
    }
    len += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room) break;  // a regular file's read comes up short only at its end
  }
  out.resize(len);
  return 0;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace quippa
