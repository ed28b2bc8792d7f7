#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "client.hpp"
#include "config.hpp"
#include "fileio.hpp"
#include "handlers.hpp"
#include "metrics.hpp"
#include "http/form.hpp"
#include "paste.hpp"
#include "templ.hpp"
#include "view_status.hpp"
#include "viewcache.hpp"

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

// `read` of the paste file at `path`, run where the file work of views runs.
template <class Read>
auto readPaste(const std::string& path, Read read) -> boost::asio::awaitable<decltype(read(path))> {
  decltype(read(path)) got;
  co_await runFileWork([&] { got = read(path); });
  co_return got;
}

// The cache's answer to a view, looked up where the views' file work runs: its stats and reads
// are file work too.
boost::asio::awaitable<std::optional<http::Reply>> offloadedCachedView(const std::string& pasteName,
                                                                      PageKind kind, bool* hit) {
  std::optional<http::Reply> kept;
  co_await runFileWork([&] { kept = viewCache().serve(pasteName, kind, hit); });
  co_return kept;
}

// Counts `r` as an answer of view `kind` on the loop serving `req`, before it is sent.
http::Reply counted(const http::Request& req, ViewKind kind, http::Reply r) {
  metrics().of(req).countView(kind, r.status);
  return r;
}

// Counts a view's look-up in the cache.
void countLookup(const http::Request& req, bool hit) {
  LoopCounters& c = metrics().of(req);
  (hit ? c.cacheHits : c.cacheMisses).add();
}

}  // namespace

boost::asio::awaitable<http::Reply> handleGetPaste(http::Request& req) {
  std::string_view id = req.param("id");
  std::string pasteName = pastePath(id);
  log::printf("Received GET from {} for  '{}'\n", clientAddress(req), pastePath(logSafe(id)));
  // Plain statements, not a conditional expression: GCC 12 mis-builds co_await inside one.
  std::optional<http::Reply> kept;
  Result<Paste> got;
  bool hit = false;
  if (offloadingFileIo()) {
    kept = co_await offloadedCachedView(pasteName, PageKind::templ, &hit);
    if (!kept) got = co_await readPaste(pasteName, retrieve);
  } else {
    kept = viewCache().serve(pasteName, PageKind::templ, &hit);
    if (!kept) got = retrieve(pasteName);
  }
  countLookup(req, hit);
  if (kept) co_return counted(req, ViewKind::page, std::move(*kept));
  auto& [paste, err] = got;
  if (err) co_return counted(req, ViewKind::page, viewFailure(pasteErrorStatus(err), err.text + "\n"));
  http::Reply r;
  uint64_t tooLarge = 0;
  if (Error terr = appendPastePage(r.body, paste, pConf.templDir, &tooLarge)) {
    if (tooLarge) log::printf("Page of paste '{}' too large: {} bytes\n", logSafe(id), tooLarge);
    co_return counted(req, ViewKind::page,
                      viewFailure(kPageFailedStatus, fmt::format("Error was {}\nError recovering paste '{}'\n", terr, id)));
  }
  co_return counted(req, ViewKind::page, std::move(r));
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string_view id = req.param("id");
  std::string pasteName = pastePath(id);
  log::printf("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  // Plain statements, not a conditional expression: GCC 12 mis-builds co_await inside one.
  std::optional<http::Reply> kept;
  Result<Paste> got;
  bool hit = false;
  if (offloadingFileIo()) {
    kept = co_await offloadedCachedView(pasteName, PageKind::bare, &hit);
    if (!kept) got = co_await readPaste(pasteName, retrieve);
  } else {
    kept = viewCache().serve(pasteName, PageKind::bare, &hit);
    if (!kept) got = retrieve(pasteName);
  }
  countLookup(req, hit);
  if (kept) co_return counted(req, ViewKind::raw, std::move(*kept));
  auto& [paste, err] = got;
  if (err) co_return counted(req, ViewKind::raw, viewFailure(pasteErrorStatus(err), err.text + "\n"));
  http::Reply r;
  appendBarePage(r.body, paste.content);
  co_return counted(req, ViewKind::raw, std::move(r));
}

boost::asio::awaitable<http::Reply> handleGetTextPaste(http::Request& req) {
  std::string_view id = req.param("id");
  std::string pasteName = pastePath(id);
  log::printf("Received GET from {} for  '{}'\n", clientAddress(req), logSafe(id));
  Result<Paste> got;
  if (offloadingFileIo()) got = co_await readPaste(pasteName, retrieveStored);
  else got = retrieveStored(pasteName);
  auto& [paste, err] = got;
  if (err) co_return counted(req, ViewKind::text, viewFailure(pasteErrorStatus(err), err.text + "\n"));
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
  co_return counted(req, ViewKind::text, std::move(r));
}

}  // namespace quippa
