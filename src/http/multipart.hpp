// multipart/form-data bodies: fields read into memory within a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/form.hpp"
#include "http/request.hpp"

namespace quippa::http {

// Bounds that keep a hostile body from holding memory: the header block of one part and the
// blank-padding after a boundary.
inline constexpr size_t maxPartHeader = 64 << 10;
inline constexpr size_t maxBoundaryPadding = 1024;
// A boundary is 1 to 70 characters long.
inline constexpr size_t maxBoundary = 70;

// A file upload read as a field: when the body holds no ordinary field `name` with a value
// (wherever it stands; an empty one does not count), the first file part of that name gives the
// field's value, its first `limit` bytes (after quoted-printable decoding); the rest of the part
// is read and dropped.
struct FileField {
  std::string_view name;
  uint64_t limit = 0;
};

// Reads a multipart/form-data body delimited by `boundary` from `body` in pieces and, when it is
// well-formed, adds its fields to `form`. File parts are read and dropped, but for the one `file`
// names: nothing of them is kept, in memory or on disk. Fails with "multipart: message too large"
// when field values (and the names of new fields, and the bytes kept of `file`) pass `maxMemory` +
// 10 MiB. On failure `form` is untouched; a failed read comes back as is.
boost::asio::awaitable<Error> readMultipartForm(BodyReader& body, std::string_view boundary,
                                                uint64_t maxMemory, Form& form,
                                                FileField file = {});

// The multipart decoding of a request: fails unless its Content-Type is "multipart/form-data" with
// a boundary, else reads the body as `readMultipartForm` does.
boost::asio::awaitable<Error> decodeMultipartForm(Request& req, uint64_t maxMemory, Form& form,
                                                  FileField file = {});

// Quoted-printable decoding, fed in pieces: "=xx" (either case) is a byte, "=" at the end of a line
// a soft break, and blanks at the end of a line are dropped.
class QuotedPrintable {
 public:
  // Appends the decoded bytes of `in` to `out`; false at a malformed escape.
  bool decode(std::string_view in, std::string& out);
  // Ends the input; false when it stops inside an escape.
  bool finish();

 private:
  std::string blanks_;  // a run of blanks and "\r" whose fate the next byte decides
  int state_ = 0;       // 0: text, 1: after "=", 2: after "=" and one hexadecimal digit
  int high_ = 0;
};

}  // namespace quippa::http
