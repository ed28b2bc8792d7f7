#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "client.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/coro.hpp"
#include "http/files.hpp"
#include "http/form.hpp"
#include "http/ranges.hpp"
#include "paste.hpp"
#include "views/json.hpp"
#include "views/pipeline.hpp"
#include "views/status.hpp"
#include "views/validators.hpp"

namespace quippa {

namespace {

// The download's file name extension for the languages the site offers and their short names, "txt"
// for any other: a fixed table, so nothing stored ever reaches the header.
std::string_view extensionFor(std::string_view lang) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"bash", "sh"},
      {"sh", "sh"},
      {"shell", "sh"},
      {"c", "c"},
      {"cpp", "cpp"},
      {"csharp", "cs"},
      {"cs", "cs"},
      {"css", "css"},
      {"diff", "diff"},
      {"docker", "dockerfile"},
      {"dockerfile", "dockerfile"},
      {"go", "go"},
      {"markup", "html"},
      {"html", "html"},
      {"xml", "xml"},
      {"svg", "svg"},
      {"ini", "ini"},
      {"java", "java"},
      {"javascript", "js"},
      {"js", "js"},
      {"json", "json"},
      {"kotlin", "kt"},
      {"kt", "kt"},
      {"lua", "lua"},
      {"makefile", "mk"},
      {"markdown", "md"},
      {"md", "md"},
      {"perl", "pl"},
      {"php", "php"},
      {"python", "py"},
      {"py", "py"},
      {"ruby", "rb"},
      {"rb", "rb"},
      {"rust", "rs"},
      {"rs", "rs"},
      {"sql", "sql"},
      {"swift", "swift"},
      {"toml", "toml"},
      {"typescript", "ts"},
      {"ts", "ts"},
      {"yaml", "yaml"},
      {"yml", "yaml"},
  };
  for (auto [name, ext] : kExtensions) {
    if (iequals(name, lang)) return ext;
  }
  return "txt";
}

// The download's file name for a paste titled `title`: its bytes other than ASCII letters, digits,
// "-", "_", "." and the blank as "_", runs of "_" as one, leading dots dropped, at most 100 bytes;
// the ID (made safe the same way) when that leaves nothing. No quote, separator or line break
// reaches the header.
std::string safeName(std::string_view title, std::string_view id) {
  std::string name;
  for (char c : title) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == ' ';
    if (!plain) c = '_';
    if (c == '_' && name.ends_with('_')) continue;
    if (c == '.' && name.empty()) continue;
    name += c;
    if (name.size() == 100) break;
  }
  return name.empty() && !id.empty() && id != title ? safeName(id, id) : name;
}

// `s` percent-encoded for an extended parameter value: bytes but the attribute characters as
// "%XX"; a title that is not UTF-8 is first made so, its invalid parts as U+FFFD.
std::string percentEncoded(std::string_view s) {
  std::string out;
  auto add = [&out](unsigned char c) {
    bool attr =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexDigitsUpper[c >> 4]);
      out.push_back(kHexDigitsUpper[c & 15]);
    }
  };
  for (unsigned char c : validUtf8(s)) add(c);
  return out;
}

// "Content-Disposition" of a download of the paste `id` titled `title`, in language `lang`.
std::string attachment(std::string_view id, std::string_view title, std::string_view lang) {
  std::string_view ext = extensionFor(lang);
  std::string safe = safeName(title, id);
  std::string_view full = safeName(title, {}).empty() ? id : title;
  return fmt::format("attachment; filename=\"{}.{}\"; filename*=UTF-8''{}.{}", safe, ext,
                     percentEncoded(full), ext);
}

// The answer to a text view validated by `v` for `req`: the 304, or the text with its validators,
// one byte range of it (206) or the 416 of a range that cannot be served; true for the 304.
bool validateText(http::Reply& r, const http::Request& req, const Validators& v, uint32_t maxAge) {
  if (validate(r, req, v, maxAge)) return true;
  r.set("Accept-Ranges", "bytes");
  std::string_view range = req.headers.get("Range");
  if (range.empty() || !http::isByteRange(range) || !rangeApplies(req, v)) return false;
  const std::string& text = r.text();
  http::RangeSet rs = http::parseRange(range, text.size());
  if (rs.err) {
    http::Reply refused = http::unsatisfiable(rs, text.size(), true);
    for (const char* kept : {"ETag", "Last-Modified", "Cache-Control"}) {
      if (const std::string* value = r.find(kept)) refused.set(kept, *value);
    }
    r = std::move(refused);
    return false;
  }
  if (rs.ranges.size() != 1) return false;  // several ranges: the whole text
  const http::ByteRange part = rs.ranges.front();
  r.status = 206;
  r.set("Content-Range",
        fmt::format("bytes {}-{}/{}", part.start, part.start + part.length - 1, text.size()));
  r.text() = r.text().substr(part.start, part.length);
  return false;
}

// `view`, with its 404 turned into the not-found page.
boost::asio::awaitable<http::Reply> withNotFoundPage(boost::asio::awaitable<http::Reply> view,
                                                     std::string_view id) {
  http::Reply r = co_await std::move(view);
  if (r.status == codeOf(ViewStatus::notFound)) r = notFoundPage(id);
  co_return r;
}

}  // namespace

http::Accepted acceptedCodings(const http::Request& req) {
  // A range is of the identity bytes, which the views do not cut: such a request gets them whole.
  if (!req.headers.get("Range").empty()) return http::Accepted::identityOnly();
  return http::parseAcceptEncoding(req.headers.get("Accept-Encoding"));
}

namespace {

// The page or bare page of paste `id`, as a plain function handing on the pipeline's coroutine: a
// coroutine layer of its own would cost every view, so only a view that may answer with the
// not-found page takes one.
boost::asio::awaitable<http::Reply> pageView(Views& views, http::Request& req, View view,
                                             std::string_view id) {
  auto page = views.page({pastePath(id),
                          view,
                          req.loop,
                          {},
                          acceptedCodings(req),
                          pConf.standardHttp ? &req : nullptr},
                         id);
  if (wantsNotFoundPage(req)) return withNotFoundPage(std::move(page), id);
  return page;
}

}  // namespace

boost::asio::awaitable<http::Reply> handleGetPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), pastePath(logSafe(id)));
  return pageView(views, req, View::page, id);
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  return pageView(views, req, View::raw, id);
}

// GCC flags this frame, wrongly (see http/coro.hpp).
QUIPPA_FRAME_WARNING_OFF
boost::asio::awaitable<http::Reply> handleGetTextPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  FileStamp stamp;
  Result<Paste> got = co_await views.text(req.loop, pastePath(id), View::text, &stamp);
  auto& [paste, err] = got;
  if (err) {
    ViewStatus status = pasteErrorStatus(err);
    if (status == ViewStatus::notFound && wantsNotFoundPage(req)) co_return notFoundPage(id);
    co_return co_await views.coded(viewFailure(status, err.text + "\n"),
                                   http::Accepted::identityOnly());
  }
  http::Reply r;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  // A query pair named "download" (any value, malformed escapes elsewhere or not) asks to save it.
  http::Form query;
  (void)http::parseUrlEncoded(req.rawQuery, query);
  if (query.values.contains("download")) {
    r.set("Content-Disposition", attachment(id, paste.title, paste.lang));
  } else {
    r.set("Content-Disposition", "inline");
  }
  r.body = std::move(paste.content);
  bool notModified = pConf.standardHttp &&
                     validateText(r, req, validatorsOf(View::text, stamp, nullptr), views.maxAge());
  views.count(req.loop, View::text, notModified ? ViewStatus::notModified : ViewStatus::ok);
  co_return co_await views.coded(std::move(r), acceptedCodings(req));
}
QUIPPA_FRAME_WARNING_ON

boost::asio::awaitable<http::Reply> handleGetJsonPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  Result<Paste> got = co_await views.text(req.loop, pastePath(id), View::json);
  auto& [paste, err] = got;
  http::Reply r;
  r.status = err ? codeOf(pasteErrorStatus(err)) : 200;
  r.set("Content-Type", "application/json");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = err ? jsonError(err.text) : pasteJson(id, paste);
  co_return co_await views.coded(std::move(r), acceptedCodings(req));
}

}  // namespace quippa
