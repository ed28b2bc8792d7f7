// The request as the server hands it to a handler: its header fields, the router's path values and
// the body reader.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The named path values a route captured, in template order: views into the router's table (names)
// and into the request path (values). Fixed room, so routing allocates nothing.
class PathParams {
 public:
  static constexpr size_t kCapacity = 4;

  PathParams() = default;
  PathParams(const PathParams& o) noexcept { *this = o; }
  PathParams& operator=(const PathParams& o) noexcept {
    size_ = o.size_;
    for (size_t i = 0; i < size_; ++i) items_[i] = o.items_[i];
    return *this;
  }

  // The value named `name`, or empty when the route captured none by that name.
  std::string_view get(std::string_view name) const noexcept {
    for (size_t i = 0; i < size_; ++i) {
      if (std::string_view(items_[i].name, items_[i].nameSize) == name) {
        return {items_[i].value, items_[i].valueSize};
      }
    }
    return {};
  }
  // Adds a value; false (and nothing added) when all `kCapacity` places are taken.
  bool add(std::string_view name, std::string_view value) noexcept {
    if (size_ == kCapacity) return false;
    items_[size_++] = {name.data(), name.size(), value.data(), value.size()};
    return true;
  }
  void clear() noexcept { size_ = 0; }
  size_t size() const noexcept { return size_; }

 private:
  // Plain pointers and sizes, left unset past `size_`: a route match then costs no clearing.
  // Measured: bench/router_bench.cpp.
  struct Item {
    const char* name;
    size_t nameSize;
    const char* value;
    size_t valueSize;
  };
  Item items_[kCapacity];
  size_t size_ = 0;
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
// A route's label for the request's owner, when none was given: the HTTP layer knows no labels of
// its own.
inline constexpr uint8_t kNoRouteLabel = 0xff;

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
  std::string remoteAddr;      // "host:port", IPv6 in brackets
  size_t loop = 0;             // the index of the event loop the connection belongs to
  BodyReader* body = nullptr;  // never null while a handler runs
  PathParams params;           // set by the router for the route that answers
  // Set by the router to the label of the route that answers; kNoRouteLabel for its own replies.
  uint8_t routeLabel = kNoRouteLabel;

  // The path value the route's "{name}" segment captured, or empty when it has none by that name.
  std::string_view param(std::string_view name) const noexcept { return params.get(name); }
};

}  // namespace quippa::http
