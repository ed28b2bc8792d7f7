#include "http/head.hpp"

#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "http/url.hpp"

namespace quippa::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// True when every line of `head` ends in CRLF and no field line is a continuation (obs-fold):
// both are read differently by different parsers.
bool plainLines(std::string_view head) {
  const char* p = head.data();
  const char* end = p + head.size();
  // A CR as the very last byte is refused too, as nothing shows that a newline follows it.
  for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\r', end - q))); ++q) {
    if (q + 1 == end || q[1] != '\n') return false;
  }
  for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q) {
    if (q == p || q[-1] != '\r') return false;
    if (q + 1 < end && (q[1] == ' ' || q[1] == '\t')) return false;
  }
  return true;
}

}  // namespace

RequestParser::RequestParser(Request& req) : req_(req) {
  header_limit(static_cast<std::uint32_t>(2 * kMaxHeadBytes));  // findHeadEnd enforces the limit
  body_limit(boost::none);                                      // handlers limit what they read
  eager(false);
}

size_t RequestParser::feed(const char* data, size_t size, error_code& ec) {
  bool inHead = !is_header_done();
  size_t n = put(boost::asio::buffer(data, size), ec);
  // Only the bytes consumed by this call are checked, so the head has to arrive whole in one call
  // for all its lines to be covered.
  if (inHead && !ec && is_header_done() && !plainLines(std::string_view(data, n))) {
    ec = bhttp::error::bad_value;
  }
  return n;
}

bool RequestParser::hasBody() const {
  // A chunked body counts even if it turns out to be empty, since its length is not known in
  // advance.
  return chunked() || (content_length() && *content_length() > 0);
}

void RequestParser::on_request_impl(bhttp::verb, sv method, sv target, int version,
                                    error_code& ec) {
  if (version < 10 || version > 19) {
    ec = bhttp::error::bad_version;
    return;
  }
  req_.method = std::string_view(method);
  req_.target = std::string_view(target);
  req_.version = version >= 11 ? 11 : 10;
}

void RequestParser::on_field_impl(bhttp::field f, sv name, sv value, error_code& ec) {
  if (is_header_done()) return;  // trailer fields of a chunked body are dropped
  switch (f) {
    case bhttp::field::content_length:
      // One plain number only: a repeated or listed length is a smuggling shape.
      if (sawLength_ || sawEncoding_ || value.find(',') != std::string_view::npos) {
        ec = bhttp::error::bad_content_length;
        return;
      }
      sawLength_ = true;
      break;
    case bhttp::field::transfer_encoding:
      if (sawLength_ || sawEncoding_ || !iequals(trim(std::string_view(value)), "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      sawEncoding_ = true;
      break;
    case bhttp::field::expect:
      if (iequals(trim(std::string_view(value)), "100-continue")) expectContinue_ = true;
      else badExpect_ = true;
      break;
    default: break;
  }
  req_.headers.list.emplace_back(std::string_view(name), std::string_view(value));
}

size_t RequestParser::on_body_impl(sv body, error_code& ec) {
  // With room for 4 bytes and 10 offered, 4 are taken and need_buffer is set; the returned count
  // tells Beast that 6 remain. Without a destination the bytes are counted and dropped.
  size_t n = body.size() < room_ ? body.size() : room_;
  if (dst_) std::memcpy(dst_ + got_, body.data(), n);
  got_ += n;
  room_ -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;  // the rest waits for the next sink
  return n;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) {
  // Chunks fill the same sink one after another, so their borders do not show in the body.
  return on_body_impl(body, ec);
}

// Returns the length of the head with its empty line, 0 when more data is needed, or kNoHead when
// it is too large. Start a new head with from at 0, and keep the earlier bytes in data between
// calls.
size_t findHeadEnd(std::string_view data, size_t& from, bool& tooLarge) {
  tooLarge = false;
  // The head ends at its first empty line: a "\n" followed by "\n" or by "\r\n".
  size_t end = std::string_view::npos;
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      end = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    // Without an end by now, the head could only end beyond the limit.
    if (data.size() >= kMaxHeadBytes) {
      tooLarge = true;
      return kNoHead;
    }
    // The ending may be cut after "\n\r". With 100 bytes ending that way the next search starts at
    // 97 and meets the newline at 98 again.
    from = data.size() > 3 ? data.size() - 3 : 0;
    return 0;
  }
  // Only the head is measured; body bytes already received behind it do not count.
  if (end > kMaxHeadBytes) {
    tooLarge = true;
    return kNoHead;
  }
  return end;
}

bool normalizeLineEnds(std::string_view head, std::string& out) {
  bool bare = false;
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') {
      bare = true;
      break;
    }
  }
  // The output is left untouched here, so the caller goes on with the original head.
  if (!bare) return false;
  out.clear();
  out.reserve(head.size() + head.size() / 16 + 2);
  for (size_t i = 0; i < head.size(); ++i) {
    // "a\nb\r\n" becomes "a\r\nb\r\n": existing pairs are kept. A lone CR is copied as it is and
    // later refused by plainLines.
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
    out.push_back(head[i]);
  }
  return true;
}

bool splitTarget(Request& req) {
  std::string_view t = req.target;
  // Cutting the query off first keeps a "://" inside it from being taken for an absolute target.
  // The flag tells "/a?" from "/a", as both have an empty query.
  size_t q = t.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = t.substr(q + 1);
    req.hasQuery = true;
    t = t.substr(0, q);
  }
  // Absolute form: scheme "://" authority path.
  if (!t.empty() && t.front() != '/') {
    size_t sep = t.find("://");
    if (sep != std::string_view::npos && sep > 0) {
      req.scheme = t.substr(0, sep);
      std::string_view rest = t.substr(sep + 3);
      size_t slash = rest.find('/');
      req.host = rest.substr(0, slash);
      t = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  return percentDecode(t, req.path);
}

}  // namespace quippa::http
