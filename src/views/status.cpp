/*
 * Maps paste read errors to view statuses and builds the failure replies, either plain text or an
 * HTML page. Handlers ask wantsNotFoundPage first and use notFoundPage only for a 404, so other
 * failures keep their text form.
 */
#include "views/status.hpp"

#include <cerrno>

#include "base/html_escape.hpp"
#include "config.hpp"
#include "http/accept.hpp"

namespace quippa {

// Errors that mean no such file can exist under that name count as not found. Everything else,
// including an error without a code or the EAGAIN of a read that got no thread, is an internal
// error.
ViewStatus pasteErrorStatus(const Error& err) {
  switch (err.code) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL: return ViewStatus::notFound;
    default: return ViewStatus::internalError;
  }
}

// Sets no Content-Type; the caller's text becomes the body unchanged.
http::Reply viewFailure(ViewStatus status, std::string text) {
  http::Reply r;
  r.status = codeOf(status);
  r.body = std::move(text);
  return r;
}

bool wantsNotFoundPage(const http::Request& req) {
  // With the setting off, the Accept headers are not consulted and the text answer stands.
  if (!pConf.htmlNotFound) return false;
  return http::Accept::of(req.headers)
      .prefers("text/html; charset=utf-8", {"text/plain; charset=utf-8", "*/*"});
}

http::Reply notFoundPage(std::string_view id) {
  http::Reply r;
  r.status = codeOf(ViewStatus::notFound);
  r.set("Content-Type", "text/html; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  // This reply replaces the view's whole reply, headers included, so it must name Accept-Encoding
  // again; Accept is added because that header decided between page and text.
  r.set("Vary", "Accept-Encoding, Accept");
  std::string& b = r.text();
  b = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>No paste here · Quippa</title>
<style>
:root{--bg:#f7f7f4;--panel:#fff;--text:#1d2126;--muted:#5f6b76;--line:#d9dcd6;--accent:#1a6f5c;--accent-text:#fff}
@media (prefers-color-scheme:dark){:root{--bg:#14171b;--panel:#1b1f24;--text:#e3e6e8;--muted:#97a1aa;--line:#30363d;--accent:#3fb597;--accent-text:#0c1512}}
body{margin:0;background:var(--bg);color:var(--text);font:1rem/1.5 system-ui,-apple-system,"Segoe UI","DejaVu Sans",Roboto,sans-serif}
header{padding:.75rem 1rem;border-bottom:1px solid var(--line);background:var(--panel)}
header a{font-weight:700;font-size:1.2rem;color:var(--text);text-decoration:none}
main{max-width:40rem;margin:0 auto;padding:1.5rem 1rem 3rem}
code{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;overflow-wrap:anywhere}
p{color:var(--muted)}
.button{display:inline-block;padding:.5rem 1rem;border-radius:.4rem;background:var(--accent);color:var(--accent-text);text-decoration:none;font-weight:600}
</style>
</head>
<body>
<header><a href="/">Quippa</a></header>
<main>
<h1>No paste here</h1>
<p>There is no paste <code>)";
  // The ID comes from the request, so it is escaped before it joins the markup, appended between
  // the two literal halves.
  htmlEscapeTo(b, id);
  b += R"(</code>. The link may be mistyped or cut short.</p>
<p><a class="button" href="/">New paste</a></p>
</main>
</body>
</html>
)";
  return r;
}

}  // namespace quippa
