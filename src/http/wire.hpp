// Reply heads on the wire: status line, Date, length or chunked framing, and keep-alive.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace quippa::http {

// The "Date" value for now, formatted at most once per second per thread.
std::string_view httpDateNow();

// The reason phrase of a status code ("Not Found"); "status code N" style codes give "".
std::string_view reasonPhrase(unsigned status);

// What the reply's body looks like on the wire.
enum class BodyMode {
  none,        // nothing after the head (HEAD, headOnly, 1xx, 204, 304)
  text,        // the body (`Reply::shared` or else `Reply::body`) as is, its length declared
  chunked,     // the body as one chunk and the last chunk
  untilClose,  // the body ended by closing the connection (HTTP/1.0)
  pieces,      // `Reply::pieces`, its length declared
};

// The request's side of writing a reply.
struct ReplyContext {
  unsigned version = 11;  // the request's protocol version: 10 or 11
  bool headRequest = false;
  bool keepAlive = true;  // in: the connection may stay open; out: false when it must close
};

// Largest body that is sent with a "Content-Length" computed by the server; longer ones are
// chunked (HTTP/1.1) or close-delimited (HTTP/1.0).
inline constexpr size_t kMaxLengthBody = 2048;

// Appends the status line, the fields (the handler's in order, then a sniffed "Content-Type",
// "Date", the framing field and "Connection" when needed) and the blank line of `rep` to `out`.
// Returns how the body follows; clears `ctx.keepAlive` when the body is close-delimited.
BodyMode writeHead(std::string& out, const Reply& rep, ReplyContext& ctx);

}  // namespace quippa::http
