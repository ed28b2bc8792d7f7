#include "views/status.hpp"

#include <cerrno>

namespace quippa {

ViewStatus pasteErrorStatus(const Error& err) {
  switch (err.code) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
      return ViewStatus::notFound;
    default:
      return ViewStatus::internalError;
  }
}

http::Reply viewFailure(ViewStatus status, std::string text) {
  http::Reply r;
  r.status = codeOf(status);
  r.body = std::move(text);
  return r;
}

}  // namespace quippa
