// The views' failure answers and their statuses, one mapping for every view of a paste.
#pragma once

#include <string>

#include "base/error.hpp"
#include "http/reply.hpp"
#include "views/view.hpp"

namespace quippa {

// The status for a paste that `retrieve` could not read: notFound (404) when no such paste can
// exist (ENOENT, ENOTDIR, ENAMETOOLONG, and EINVAL for a name the system refuses), internalError
// (500) when it exists but cannot be read (EACCES, a directory, a FIFO, ELOOP, EIO, ...).
ViewStatus pasteErrorStatus(const Error& err);

// A view's failure answer: `status`, and `text` as the body exactly; its type is sniffed.
http::Reply viewFailure(ViewStatus status, std::string text);

}  // namespace quippa
