#include <string>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/url.hpp"
#include "paste.hpp"
#include "templ.hpp"
#include "view_status.hpp"

namespace quippa {

namespace {

// The page of `p`, escaped field by field (the content on its way into the page); the bare page
// when `raw`.
Error renderPaste(std::string& out, const Paste& p, bool raw) {
  if (raw) {
    // The bare page shows only the content and needs no template.
    return appendPastePage(out, {}, {}, {}, p.content, pConf.templDir, true, ContentForm::escape);
  }
  return appendPastePage(out, http::htmlEscape(p.title), http::htmlEscape(p.date),
                         http::htmlEscape(p.lang), p.content, pConf.templDir, false,
                         ContentForm::escape);
}

}  // namespace

boost::asio::awaitable<http::Reply> handleGetPaste(http::Request& req) {
  std::string pasteName = pConf.pasteDir + "/" + std::string(req.id);
  log::printf("Received GET from {} for  '{}/{}'\n", req.remoteAddr, pConf.pasteDir, logSafe(req.id));
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return viewFailure(pasteErrorStatus(err), err.text + "\n");
  http::Reply r;
  if (Error terr = renderPaste(r.body, paste, false)) {
    co_return viewFailure(kPageFailedStatus, fmt::format("Error was {}\nError recovering paste '{}'\n", terr, req.id));
  }
  co_return r;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string pasteName = pConf.pasteDir + "/" + std::string(req.id);
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, logSafe(req.id));
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return viewFailure(pasteErrorStatus(err), err.text + "\n");
  http::Reply r;
  (void)renderPaste(r.body, paste, true);  // the bare page needs no template and cannot fail
  co_return r;
}

}  // namespace quippa
