#include "http/reply.hpp"

#include <strings.h>
#include <unistd.h>

namespace quippa::http {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Reply::set(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* Reply::find(std::string_view name) const {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) return &v;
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
