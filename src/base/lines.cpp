#include "base/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quippa {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::LineReader(std::string_view data) : view_(data), eof_(true) {}

// Appends more of the file after the unread bytes; false at the end of the file or on an error.
bool LineReader::fill() {
  if (eof_) return false;
  if (view_.data() != buf_.data()) {
    std::string rest(view_);
    buf_.swap(rest);
  }
  size_t have = buf_.size();
  buf_.resize(have + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + have, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(have);
      view_ = buf_;
      eof_ = true;
      if (n < 0) failed_ = true;
      return false;
    }
    buf_.resize(have + static_cast<size_t>(n));
    view_ = buf_;
    return true;
  }
}

bool LineReader::next(std::string& line) {
  if (done_) return false;
  size_t searched = 0;
  for (;;) {
    size_t nl = view_.find('\n', searched);
    if (nl != std::string_view::npos) {
      if (nl > kMaxLine) break;
      size_t len = nl;
      if (len > 0 && view_[len - 1] == '\r') --len;
      line.assign(view_.data(), len);
      view_.remove_prefix(nl + 1);
      return true;
    }
    searched = view_.size();
    if (searched > kMaxLine) break;
    if (!fill()) {
      if (failed_ || view_.empty()) {
        done_ = true;
        return false;
      }
      if (view_.size() > kMaxLine) break;
      size_t len = view_.size();
      line.assign(view_.data(), len);
      view_ = {};
      done_ = true;
      return true;
    }
  }
  tooLong_ = true;
  done_ = true;
  return false;
}

}  // namespace quippa
