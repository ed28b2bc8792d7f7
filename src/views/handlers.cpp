#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "client.hpp"
#include "handlers.hpp"
#include "http/form.hpp"
#include "paste.hpp"
#include "views/status.hpp"
#include "views/pipeline.hpp"

namespace quippa {

namespace {

// The download's file name extension for the languages the site offers and their short names, "txt"
// for any other: a fixed table, so nothing stored ever reaches the header.
std::string_view extensionFor(std::string_view lang) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"bash", "sh"},        {"sh", "sh"},          {"shell", "sh"},     {"c", "c"},
      {"cpp", "cpp"},        {"csharp", "cs"},      {"cs", "cs"},        {"css", "css"},
      {"diff", "diff"},      {"docker", "dockerfile"}, {"dockerfile", "dockerfile"}, {"go", "go"},
      {"markup", "html"},    {"html", "html"},      {"xml", "xml"},      {"svg", "svg"},
      {"ini", "ini"},        {"java", "java"},      {"javascript", "js"}, {"js", "js"},
      {"json", "json"},      {"kotlin", "kt"},      {"kt", "kt"},        {"lua", "lua"},
      {"makefile", "mk"},    {"markdown", "md"},    {"md", "md"},        {"perl", "pl"},
      {"php", "php"},        {"python", "py"},      {"py", "py"},        {"ruby", "rb"},
      {"rb", "rb"},          {"rust", "rs"},        {"rs", "rs"},        {"sql", "sql"},
      {"swift", "swift"},    {"toml", "toml"},      {"typescript", "ts"}, {"ts", "ts"},
      {"yaml", "yaml"},      {"yml", "yaml"},
  };
  for (auto [name, ext] : kExtensions) {
    if (iequals(name, lang)) return ext;
  }
  return "txt";
}

// The ID as a quoted file name: bytes other than letters, digits, ".", "-" and "_" become "_", so
// no quote, separator or line break of an odd ID reaches the header.
std::string downloadName(std::string_view id, std::string_view ext) {
  std::string name;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name.append(".").append(ext);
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

// The two page views are plain functions handing on the pipeline's coroutine: a coroutine layer
// of their own would cost every view, so only a view that may answer with the not-found page
// takes one.
boost::asio::awaitable<http::Reply> handleGetPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), pastePath(logSafe(id)));
  auto view = views.page({pastePath(id), View::page, req.loop, {}, acceptedCodings(req)}, id);
  if (wantsNotFoundPage(req)) return withNotFoundPage(std::move(view), id);
  return view;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  auto view = views.page({pastePath(id), View::raw, req.loop, {}, acceptedCodings(req)}, id);
  if (wantsNotFoundPage(req)) return withNotFoundPage(std::move(view), id);
  return view;
}

boost::asio::awaitable<http::Reply> handleGetTextPaste(Views& views, http::Request& req) {
  std::string_view id = req.param("id");
  log::info("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  Result<Paste> got = co_await views.text(req.loop, pastePath(id));
  auto& [paste, err] = got;
  if (err) {
    ViewStatus status = pasteErrorStatus(err);
    if (status == ViewStatus::notFound && wantsNotFoundPage(req)) co_return notFoundPage(id);
    co_return co_await views.coded(viewFailure(status, err.text + "\n"), http::Accepted::identityOnly());
  }
  http::Reply r;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  // A query pair named "download" (any value, malformed escapes elsewhere or not) asks to save it.
  http::Form query;
  (void)http::parseUrlEncoded(req.rawQuery, query);
  if (query.values.contains("download")) {
    r.set("Content-Disposition",
          fmt::format("attachment; filename=\"{}\"", downloadName(id, extensionFor(paste.lang))));
  } else {
    r.set("Content-Disposition", "inline");
  }
  r.body = std::move(paste.content);
  co_return co_await views.coded(std::move(r), acceptedCodings(req));
}

}  // namespace quippa
