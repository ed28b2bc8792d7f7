// A reply as a value: status, fields and a body held in memory, shared, or streamed from an open
// file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.hpp"

namespace quippa::http {

// One piece of a streamed body: literal text, or `length` bytes of the reply's file at `offset`.
struct BodyPiece {
  std::string text;
  int64_t offset = -1;  // -1: a text piece
  uint64_t length = 0;
};

// A body its keeper shares with replies rather than each reply owning a copy: `size` bytes in
// memory (`data`), or in the file `fd` at `offset` (sent from there by sendfile), followed there by
// heldTail(). The bytes stay unchanged while any reply holds it; the HTTP layer frames them as it
// frames a text body. Made with describeShared, which gives it the type sniffing the bytes gives.
struct SharedBody {
  std::string_view type;  // empty for an empty body
  size_t size = 0;
  const char* data = nullptr;  // null: the bytes are in `fd`
  int fd = -1;
  int64_t offset = 0;

  virtual ~SharedBody() = default;
};

// Sets the size and type of `body` for `bytes`, the bytes it will hold.
void describeShared(SharedBody& body, std::string_view bytes);

// What a keeper stores right behind a body it holds in a file: bytes of the HTTP layer's own, which
// it sends with the body when it frames the body (so that a chunked reply is the head and one
// sendfile). The keeper needs to know nothing of what they are.
std::string_view heldTail();

// A body streamed from an open file: its `pieces` (text and ranges of `file`) in order. The handler
// sets "Content-Length" itself.
struct FileBody {
  UniqueFd file;
  std::vector<BodyPiece> pieces;

  // The bytes the pieces send.
  uint64_t length() const {
    uint64_t total = 0;
    for (const BodyPiece& p : pieces) total += p.offset < 0 ? p.text.size() : p.length;
    return total;
  }
};

// A reply's body: text it owns, bytes shared with their keeper, or pieces of an open file.
using Body = std::variant<std::string, std::shared_ptr<const SharedBody>, FileBody>;

// A reply as a value. The server adds "Date"; when no "Content-Type" is set and a text or shared
// body is not empty it sniffs one (a shared body's was sniffed when it was made); it sends
// "Content-Length" for bodies of up to 2,048 bytes and chunks longer ones, unless "Content-Length"
// is already set (as file replies do).
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  Body body;
  // Send headers only (HEAD); "Content-Length" stays as the full reply would have it.
  bool headOnly = false;
  // The connection closes after this reply ("Connection: close"), whatever the request asked.
  bool close = false;
  // What the access log names the request's subject by (the owner's word, given back to it in
  // Answered); empty: nothing.
  std::string logId;

  void set(std::string name, std::string value);         // replaces an existing field of that name
  const std::string* find(std::string_view name) const;  // case-insensitive

  // The text body. A body of another kind gives an empty text; the mutable form first makes it
  // one.
  std::string& text();
  const std::string& text() const;
};

// An error reply with a text: the given status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the body `text` + "\n".
Reply errorReply(unsigned status, std::string_view text);

// The not-found reply: 404 with "404 page not found".
Reply notFound();

}  // namespace quippa::http
