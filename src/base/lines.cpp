#include "base/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quippa {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Appends the lines of `chunk`, which ends with "\n", each without a "\r" right before its "\n";
// false at a line longer than kMaxLine, after appending the lines before it.
bool appendLines(std::string& out, std::string_view chunk) {
  out.reserve(out.size() + chunk.size());
  size_t run = 0;  // lines from `run` on are not yet copied
  if (chunk.size() <= LineReader::kMaxLine + 1) {
    // No line can be too long, so only "\r\n" pairs matter.
    for (size_t cr = chunk.find("\r\n"); cr != std::string_view::npos;
         cr = chunk.find("\r\n", cr + 2)) {
      out.append(chunk.substr(run, cr - run));
      run = cr + 1;
    }
    out.append(chunk.substr(run));
    return true;
  }
  for (size_t pos = 0; pos < chunk.size();) {
    size_t nl = chunk.find('\n', pos);
    if (nl - pos > LineReader::kMaxLine) {
      out.append(chunk.substr(run, pos - run));
      return false;
    }
    if (nl > pos && chunk[nl - 1] == '\r') {
      out.append(chunk.substr(run, nl - 1 - run));
      run = nl;
    }
    pos = nl + 1;
  }
  out.append(chunk.substr(run));
  return true;
}

}  // namespace

LineReader::LineReader(int fd, bool shortReadEnds) : fd_(fd), shortReadEnds_(shortReadEnds) {}

LineReader::LineReader(std::string_view data) : view_(data), eof_(true) {}

// Appends more of the file after the unread bytes, which first move to the front of the buffer;
// the buffer doubles when less than a page is left to read into. False at the end of the file or
// on an error.
bool LineReader::fill() {
  if (eof_) return false;
  size_t have = view_.size();
  if (cap_ - have < 4096) {
    size_t cap = std::max(2 * cap_, have + kChunk);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (have > 0) std::memcpy(bigger.get(), view_.data(), have);
    buf_ = std::move(bigger);
    cap_ = cap;
  } else if (have > 0 && view_.data() != buf_.get()) {
    std::memmove(buf_.get(), view_.data(), have);
  }
  for (;;) {
    size_t room = cap_ - have;
    ssize_t n = ::read(fd_, buf_.get() + have, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      view_ = std::string_view(buf_.get(), have);
      eof_ = true;
      if (n < 0) failed_ = true;
      return false;
    }
    view_ = std::string_view(buf_.get(), have + static_cast<size_t>(n));
    if (shortReadEnds_ && static_cast<size_t>(n) < room) eof_ = true;
    return true;
  }
}

// Copies whole runs of lines at once rather than line by line.
void LineReader::appendRest(std::string& out) {
  if (done_) return;
  done_ = true;
  for (;;) {
    size_t last = view_.rfind('\n');
    size_t whole = last == std::string_view::npos ? 0 : last + 1;
    if (!appendLines(out, view_.substr(0, whole))) {
      tooLong_ = true;
      break;
    }
    view_.remove_prefix(whole);
    if (view_.size() > kMaxLine) {
      tooLong_ = true;
      break;
    }
    if (!fill()) {
      // The end: an unfinished last line counts, unless a read error cut it short.
      if (!failed_ && !view_.empty()) out.append(view_).push_back('\n');
      break;
    }
  }
  view_ = {};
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
