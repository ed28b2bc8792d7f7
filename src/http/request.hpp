#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace quippa::http {

// The request's header fields in arrival order; views into the connection's buffer, valid while the
// request is served.
struct Headers {
  std::vector<std::pair<std::string_view, std::string_view>> list;

  // The first value of `name` (compared without regard to letter case), or empty.
  std::string_view get(std::string_view name) const;
  // True when `name` occurs at all (possibly with an empty value).
  bool has(std::string_view name) const;
};

// Reads the request body in pieces. The server's reader sends "100 Continue" before the first read
// when the client asked for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `data`; 0 bytes and no error at the end of the body. The
  // server's reader fails with errors of kind `transport`.
  virtual boost::asio::awaitable<Result<size_t>> read(char* data, size_t size) = 0;
};

// What a handler sees of one request. Paths are bytes: NUL and invalid UTF-8 are possible.
struct Request {
  std::string_view method;
  std::string_view target;    // the request target exactly as sent
  std::string path;           // percent-decoded path
  std::string_view rawQuery;  // text after the first "?", undecoded
  bool hasQuery = false;      // a "?" was present, even with nothing after it
  std::string_view scheme;    // only for an absolute-form target ("http")
  std::string_view host;      // only for an absolute-form target
  unsigned version = 11;      // 10 or 11
  Headers headers;
  std::string remoteAddr;     // "host:port", IPv6 in brackets
  BodyReader* body = nullptr;  // never null while a handler runs
  std::string_view id;        // the router's `{id}` path value (a view into `path`), when the route has one
};

}  // namespace quippa::http
