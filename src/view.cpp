#include <string>

#include "base/log.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/url.hpp"
#include "paste.hpp"
#include "templ.hpp"

namespace quippa {

namespace {

// The escaped content, reused by every view on a thread (a handler runs without suspending, so no
// other view can interleave on the same thread); released again after an outsized paste.
thread_local std::string escapedContent;

// The page of `p`, escaped field by field; the bare page when `raw`.
Error renderPaste(std::string& out, const Paste& p, bool raw) {
  std::string& content = escapedContent;
  content.clear();
  http::htmlEscapeTo(content, p.content);
  Error err;
  if (raw) {
    // The bare page shows only the content.
    err = appendPastePage(out, {}, {}, {}, content, pConf.templDir, true);
  } else {
    err = appendPastePage(out, http::htmlEscape(p.title), http::htmlEscape(p.date),
                          http::htmlEscape(p.lang), content, pConf.templDir, false);
  }
  if (content.capacity() > (size_t{1} << 20)) std::string().swap(content);
  return err;
}

http::Reply textReply(std::string body) {
  http::Reply r;
  r.body = std::move(body);
  return r;
}

}  // namespace

boost::asio::awaitable<http::Reply> handleGetPaste(http::Request& req) {
  std::string pasteName = pConf.pasteDir + "/" + std::string(req.id);
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, pasteName);
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  if (Error terr = renderPaste(r.body, paste, false)) {
    co_return textReply(fmt::format("Error was {}\nError recovering paste '{}'\n", terr, req.id));
  }
  co_return r;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string pasteName = pConf.pasteDir + "/" + std::string(req.id);
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, req.id);
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  (void)renderPaste(r.body, paste, true);  // the bare page needs no template and cannot fail
  co_return r;
}

}  // namespace quippa
