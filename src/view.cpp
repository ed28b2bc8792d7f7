#include <string>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "paste.hpp"
#include "templ.hpp"
#include "view_status.hpp"

namespace quippa {

boost::asio::awaitable<http::Reply> handleGetPaste(http::Request& req) {
  std::string_view id = req.param("id");
  std::string pasteName = pastePath(id);
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, pastePath(logSafe(id)));
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return viewFailure(pasteErrorStatus(err), err.text + "\n");
  http::Reply r;
  uint64_t tooLarge = 0;
  if (Error terr = appendPastePage(r.body, paste, pConf.templDir, &tooLarge)) {
    if (tooLarge) log::printf("Page of paste '{}' too large: {} bytes\n", logSafe(id), tooLarge);
    co_return viewFailure(kPageFailedStatus, fmt::format("Error was {}\nError recovering paste '{}'\n", terr, id));
  }
  co_return r;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string_view id = req.param("id");
  std::string pasteName = pastePath(id);
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, logSafe(id));
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return viewFailure(pasteErrorStatus(err), err.text + "\n");
  http::Reply r;
  appendBarePage(r.body, paste.content);
  co_return r;
}

}  // namespace quippa
