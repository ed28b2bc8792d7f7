// Which host a request names: the Host field, or the authority of an absolute-form target, and
// whether that is acceptable at all.
#pragma once

#include <string_view>

#include "http/request.hpp"

namespace quippa::http {

// True when `value` is host[:port]: a registered name (unreserved characters, percent-escapes and
// sub-delimiters, possibly empty), an IPv4 address, or an IPv6 address in brackets, then optionally
// ":" and decimal digits (possibly none).
bool validHost(std::string_view value);

// True when the request names its host as HTTP/1.1 requires: an absolute-form target's authority
// stands in for Host (a Host field is then ignored) and must name a non-empty host without user
// information; otherwise exactly one valid Host field, which an HTTP/1.0 request may leave out.
bool hostAcceptable(const Request& req);

}  // namespace quippa::http
