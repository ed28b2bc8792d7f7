#pragma once

#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace quippa::http {

// The static file responder: serves `rest` (the request path with the route's prefix cut off) from
// the tree below `root` ("" is the working directory); ".." never climbs above `root`.
Reply serveTree(const Request& req, std::string_view root, std::string_view rest);

// The single-file responder: serves the file (or directory) `name` for `req`.
Reply serveFile(const Request& req, const std::string& name);

}  // namespace quippa::http
