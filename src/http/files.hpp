// File responders: one named file, or a directory tree below a URL prefix, with listings,
// preconditions and byte ranges.
#pragma once

#include <string>
#include <string_view>

#include "http/ranges.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace quippa::http {

// The static file responder: serves `rest` (the request path with the route's prefix cut off,
// starting with "/") from the tree below `root` ("" is the working directory). The path is cleaned
// before it is joined below `root`, so ".." never climbs above it; symbolic links are followed.
// With `standard`, methods other than GET and HEAD get 405 with "Allow: GET, HEAD", a "Range" of a
// unit other than bytes is ignored and every 416 carries "Content-Range: bytes */SIZE".
Reply serveTree(const Request& req, std::string_view root, std::string_view rest,
                bool standard = false);

// The single-file responder: serves the file (or directory) `name` for `req`. A request path with
// a ".." segment gets 400, one ending in "/index.html" a redirect to "./". `standard` rules ranges
// as serveTree's does.
Reply serveFile(const Request& req, const std::string& name, bool standard = false);

// Whether the "Range" value `range` names the unit bytes (letter case aside), or no unit at all
// (a malformed value, refused as such).
bool isByteRange(std::string_view range);

// The 416 reply to a "Range" of a representation of `size` bytes that `rs` could not satisfy:
// "Content-Range: bytes */SIZE" when no range overlapped it, and with `standard` always.
Reply unsatisfiable(const RangeSet& rs, uint64_t size, bool standard);

namespace internal {
// The listing of the open directory `dirFd` (named `name` in the log record on failure): 200 with
// the HTML body and its content type, or 500 "Error reading directory".
Reply dirList(int dirFd, const std::string& name);
}  // namespace internal

}  // namespace quippa::http
