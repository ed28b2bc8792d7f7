/*
 * Turns errno values into message text: a code is looked up in a fixed table first and falls back
 * to the C library's wording, and the result is joined with the operation and path into an Error
 * that keeps the code.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include "base/ascii.hpp"

namespace quippa {

namespace {

// Reasons for the codes a paste service meets, in the system error table's words, lower case.
const char* knownReason(int code) {
  switch (code) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case ENAMETOOLONG: return "file name too long";
    case EINVAL: return "invalid argument";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case EEXIST: return "file exists";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case ELOOP: return "too many levels of symbolic links";
    case EMFILE: return "too many open files";
    case ENFILE: return "too many open files in system";
    case EIO: return "input/output error";
    case EDQUOT: return "disk quota exceeded";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: return nullptr;
  }
}

}  // namespace

std::string osReason(int code) {
  if (const char* r = knownReason(code)) return r;
  char buf[256];
  // This needs the GNU strerror_r, which returns the text and may leave buf untouched, so the
  // returned pointer is read, not buf.
  std::string s = strerror_r(code, buf, sizeof buf);
  // The library capitalises its messages; lower-casing makes ECONNREFUSED read "connection
  // refused", in line with the table.
  return toLower(s);
}

Error osError(std::string_view op, std::string_view path, int code) {
  std::string t;
  // The 40 covers the space, the ": " and a typical reason; a longer one just reallocates.
  t.reserve(op.size() + path.size() + 40);
  t.append(op).append(" ").append(path).append(": ").append(osReason(code));
  return Error{std::move(t), Error::Kind::system, code};
}

}  // namespace quippa
