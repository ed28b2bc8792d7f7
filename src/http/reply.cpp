/*
 * Finds and replaces reply fields, exposes the body as text, and builds plain-text error replies
 * through that access.
 */
#include "http/reply.hpp"

#include "base/ascii.hpp"
#include "http/sniff.hpp"

namespace quippa::http {

void Reply::set(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      // Only the first match changes, keeping its place in the sending order; a later duplicate
      // stays.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* Reply::find(std::string_view name) const {
  for (auto& [n, v] : headers) {
    // Points into `headers`, so adding a field may leave it dangling.
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string& Reply::text() {
  // Switching kinds destroys the body held before, a shared one or a file.
  if (!std::holds_alternative<std::string>(body)) body.emplace<std::string>();
  return std::get<std::string>(body);
}

const std::string& Reply::text() const {
  // Static, so the returned reference outlives the call.
  static const std::string kNone;
  const std::string* t = std::get_if<std::string>(&body);
  return t ? *t : kNone;
}

void describeShared(SharedBody& body, std::string_view bytes) {
  body.size = bytes.size();
  body.type = bytes.empty() ? std::string_view() : sniffContentType(bytes);
}

Reply errorReply(unsigned status, std::string_view text) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  std::string& b = r.text();
  // Counts the newline too: 18 bytes of text reserve 19.
  b.reserve(text.size() + 1);
  b.append(text).push_back('\n');
  return r;
}

Reply notFound() { return errorReply(404, "404 page not found"); }

}  // namespace quippa::http
