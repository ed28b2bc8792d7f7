/*
 * Builds the head of a reply and decides how its body is framed behind it. writeHead first looks
 * at the status, the kind of body and the handler's own fields, then appends to the caller's
 * buffer and returns the BodyMode the sender has to follow. It may also clear ctx.keepAlive, so
 * that flag counts only once the call is over. The date text is cached per thread, so heads can be
 * built on several threads without a lock.
 */
#include "http/wire.hpp"

#include <charconv>
#include <cstring>

#include "base/ascii.hpp"
#include "http/httpdate.hpp"
#include "http/sniff.hpp"

namespace quippa::http {

namespace {

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
  // code can be dropped.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<size_t>(end - buf));
}

// Field text goes out with line breaks blanked, so no value can start a field or a body of its own.
void appendFieldText(std::string& out, std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) {
    out.append(s);
    return;
  }
  // Each byte is replaced on its own, so "a\r\nb" goes out as "a", two spaces and "b".
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

struct DateCache {
  // No current time equals -1, so a thread's first call formats the date.
  std::time_t second = -1;
  std::string text;
};

}  // namespace

// The view points into the calling thread's cache: a later call on that thread may rewrite it, so
// copy the text to keep it.
std::string_view httpDateNow() {
  thread_local DateCache cache;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Compared for difference, not order, so a clock set back refreshes the text too.
  if (ts.tv_sec != cache.second) {
    cache.second = ts.tv_sec;
    cache.text = formatHttpDate(ts.tv_sec);
  }
  return cache.text;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

BodyMode writeHead(std::string& out, const Reply& rep, ReplyContext& ctx) {
  const bool noBodyStatus = rep.status < 200 || rep.status == 204 || rep.status == 304;
  // Decides only what follows the head: a HEAD reply still declares the framing a GET would get.
  const bool sendBody = !noBodyStatus && !ctx.headRequest && !rep.headOnly;
  const FileBody* file = std::get_if<FileBody>(&rep.body);
  const auto* shared = std::get_if<std::shared_ptr<const SharedBody>>(&rep.body);
  const bool fileBody = file && file->file;
  const size_t bodySize = shared ? (*shared)->size : rep.text().size();
  bool hasType = false, hasLength = false, hasDate = false;
  for (auto& [n, v] : rep.headers) {
    if (iequals(n, "Content-Type")) hasType = true;
    else if (iequals(n, "Content-Length")) hasLength = true;
    else if (iequals(n, "Date")) hasDate = true;
  }

  out.append("HTTP/1.1 ");
  appendNumber(out, rep.status);
  out.push_back(' ');
  out.append(reasonPhrase(rep.status));
  out.append("\r\n");
  for (auto& [n, v] : rep.headers) {
    appendFieldText(out, n);
    out.append(": ");
    appendFieldText(out, v);
    out.append("\r\n");
  }
  // An empty body has nothing to sniff, and a file body gets no type here.
  if (!hasType && !noBodyStatus && !fileBody && bodySize > 0) {
    out.append("Content-Type: ")
        .append(shared ? (*shared)->type : sniffContentType(rep.text()))
        .append("\r\n");
  }
  if (!hasDate) out.append("Date: ").append(httpDateNow()).append("\r\n");

  BodyMode mode = BodyMode::none;
  if (noBodyStatus) {
    mode = BodyMode::none;
  } else if (fileBody || hasLength) {
    // A length set by the handler went out with its fields above; a second one could contradict
    // it. It also keeps a text body of any size from being chunked.
    if (!hasLength) {
      out.append("Content-Length: ");
      appendNumber(out, file->length());
      out.append("\r\n");
    }
    mode = fileBody ? BodyMode::pieces : BodyMode::text;
  } else if (bodySize <= kMaxLengthBody) {
    out.append("Content-Length: ");
    appendNumber(out, bodySize);
    out.append("\r\n");
    mode = BodyMode::text;
  } else if (ctx.version >= 11) {
    // With a limit of 2048, a body of 2048 bytes gets a length and one of 2049 is chunked.
    out.append("Transfer-Encoding: chunked\r\n");
    mode = BodyMode::chunked;
  } else {
    mode = BodyMode::untilClose;
    // Without a body to end, as for HEAD, the connection can stay open.
    if (sendBody) ctx.keepAlive = false;
  }

  // Must come after the framing, which may have just cleared keepAlive. HTTP/1.1 persists by
  // default, so only HTTP/1.0 is told that the connection stays.
  if (!ctx.keepAlive) out.append("Connection: close\r\n");
  else if (ctx.version < 11) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return sendBody ? mode : BodyMode::none;
}

}  // namespace quippa::http
