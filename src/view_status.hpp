// The statuses of the views' failure answers, one mapping for every view of a paste.
#pragma once

#include <string>

#include "base/error.hpp"
#include "http/reply.hpp"

namespace quippa {

// The status for a paste that `retrieve` could not read: 404 when no such paste can exist (ENOENT,
// ENOTDIR, ENAMETOOLONG, and EINVAL for a name the system refuses), 500 when it exists but cannot
// be read (EACCES, a directory, a FIFO, ELOOP, EIO, ...).
unsigned pasteErrorStatus(const Error& err);

// The status for a paste that was read but whose page cannot be made (no template, a page refused
// for its size).
inline constexpr unsigned kPageFailedStatus = 500;

// A view's failure answer: `status`, and `text` as the body exactly; its type is sniffed.
http::Reply viewFailure(unsigned status, std::string text);

}  // namespace quippa
