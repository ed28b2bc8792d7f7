/*
 * Edits and searches a reply's headers by linear scan, and builds plain-text error replies.
 */
#include "http/reply.hpp"

#include "base/ascii.hpp"

namespace quippa::http {

void Reply::set(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      // Only the first match changes, keeping its place and spelling; later duplicates stay.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* Reply::find(std::string_view name) const {
  for (auto& [n, v] : headers) {
    // The pointer goes into headers, so adding a field may invalidate it.
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

Reply errorReply(unsigned status, std::string_view text) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text).push_back('\n');
  return r;
}

Reply notFound() { return errorReply(404, "404 page not found"); }

}  // namespace quippa::http
