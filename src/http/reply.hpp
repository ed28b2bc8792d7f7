// A reply as a value: status, fields and a body held in memory or streamed from an open file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace quippa::http {

// One piece of a streamed body: literal text, or `length` bytes of the reply's file at `offset`.
struct BodyPiece {
  std::string text;
  int64_t offset = -1;  // -1: a text piece
  uint64_t length = 0;
};

// The framing that ends a chunked body after its one data chunk.
inline constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

// A body its keeper shares with replies rather than each reply owning a copy, framed and typed as
// `Reply::body` would be. The bytes stay unchanged while any reply holds it. They are in memory
// (`data`), or in the file `fd` at `offset`, followed there by kLastChunk, so that a chunked reply
// goes out with one sendfile after the head.
struct SharedBody {
  std::string_view type;       // what sniffing the bytes gives; empty for an empty body
  size_t size = 0;
  const char* data = nullptr;  // null: the bytes are in `fd`
  int fd = -1;
  int64_t offset = 0;

  virtual ~SharedBody() = default;
};

// A reply as a value. The server adds "Date"; when no "Content-Type" is set and the body is not
// empty it sniffs one; it sends "Content-Length" for bodies of up to 2,048 bytes and chunks longer
// ones, unless "Content-Length" is already set (as file replies do).
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // When set, the body is this instead of `body`.
  std::shared_ptr<const SharedBody> shared;
  // When `file` is open the body is `pieces` (text and file ranges) instead of `body`, and the
  // handler sets "Content-Length" itself.
  UniqueFd file;
  std::vector<BodyPiece> pieces;
  // Send headers only (HEAD); "Content-Length" stays as the full reply would have it.
  bool headOnly = false;

  void set(std::string name, std::string value);  // replaces an existing field of that name
  const std::string* find(std::string_view name) const;  // case-insensitive
};

// An error reply with a text: the given status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the body `text` + "\n".
Reply errorReply(unsigned status, std::string_view text);

// The not-found reply: 404 with "404 page not found".
Reply notFound();

}  // namespace quippa::http
