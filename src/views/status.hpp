// The views' failure answers and their statuses, one mapping for every view of a paste.
#pragma once

#include <string>

#include "base/error.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "views/view.hpp"

namespace quippa {

// The status for a paste that `retrieve` could not read: notFound (404) when no such paste can
// exist (ENOENT, ENOTDIR, ENAMETOOLONG, and EINVAL for a name the system refuses), internalError
// (500) when it exists but cannot be read (EACCES, a directory, a FIFO, ELOOP, EIO, ...).
ViewStatus pasteErrorStatus(const Error& err);

// A view's failure answer: `status`, and `text` as the body exactly; its type is sniffed.
http::Reply viewFailure(ViewStatus status, std::string text);

// True when a missing paste's 404 goes to `req` as a page: html_not_found is on and its Accept
// weighs text/html above text/plain and above any other type ("*/*").
bool wantsNotFoundPage(const http::Request& req);

// The 404 of the paste `id` as a small page of the site's look, naming the ID (escaped) and
// linking to the front page, built here so that it needs no template.
http::Reply notFoundPage(std::string_view id);

}  // namespace quippa
