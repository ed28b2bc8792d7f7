/*
 * Picks an HTTP status from a failed read's errno and builds the reply that carries it.
 */
#include "view_status.hpp"

#include <cerrno>

namespace quippa {

unsigned pasteErrorStatus(const Error& err) {
  switch (err.code) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
      return 404;
    // Any code not listed above, zero included, ends up as 500.
    default:
      return 500;
  }
}

http::Reply viewFailure(unsigned status, std::string text) {
  http::Reply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

}  // namespace quippa
