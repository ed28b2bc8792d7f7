// Request heads: finding where a head ends, bare-LF line ends, the request target, and the parser
// the connection feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// GCC 12 at -O1 wrongly sees the parser's optional length as read before it is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "http/request.hpp"

namespace quippa::http {

// The largest request head accepted (request line, fields and the blank line).
inline constexpr size_t kMaxHeadBytes = 1052672;

// One request's parser: the head fills a Request with views into the bytes handed to `put` (which
// must stay put while the request is served); the body is decoded into whatever `sink` points at.
// Rejects what could be read two ways: duplicate or listed Content-Length, Transfer-Encoding other
// than "chunked" or next to Content-Length, folded fields, and protocol versions other than 1.x.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

  // Parses from `data`: first exactly one whole head (see findHeadEnd), then body bytes. Returns
  // the bytes consumed; `ec` is need_buffer when the sink is full and body bytes are waiting.
  size_t feed(const char* data, size_t size, boost::system::error_code& ec);

  // Where decoded body bytes go: `size` bytes at `data`; with `data` null they are counted and
  // dropped, at most `size` of them.
  void sink(char* data, size_t size) {
    dst_ = data;
    room_ = size;
    got_ = 0;
  }
  size_t got() const { return got_; }

  bool expectContinue() const { return expectContinue_; }
  bool badExpect() const { return badExpect_; }
  bool hasBody() const;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, sv, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, sv name, sv value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(sv body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, sv, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  char* dst_ = nullptr;
  size_t room_ = 0;
  size_t got_ = 0;
  bool sawLength_ = false;
  bool sawEncoding_ = false;
  bool expectContinue_ = false;
  bool badExpect_ = false;
};

// The length of the request head at the start of `data` (through its empty line; lines may end in
// "\r\n" or a bare "\n"); 0 while it is incomplete (the scan resumes at `from` next time); kNoHead
// when the head would be longer than kMaxHeadBytes (`tooLarge` is then set).
inline constexpr size_t kNoHead = static_cast<size_t>(-1);
size_t findHeadEnd(std::string_view data, size_t& from, bool& tooLarge);

// When `head` has lines ending in a bare "\n", writes it to `out` with every line ending in
// "\r\n" and returns true; the parser then reads it like any other head. A bare "\r" stays (and
// is refused by the parser's line check).
bool normalizeLineEnds(std::string_view head, std::string& out);

// Splits `req.target` into path (percent-decoded), query and, for an absolute-form target, scheme
// and host. False when the path holds a "%" not followed by two hexadecimal digits.
bool splitTarget(Request& req);

}  // namespace quippa::http
