#include <string>

#include "base/log.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "paste.hpp"
#include "templ.hpp"
#include "viewcache.hpp"

namespace quippa {

namespace {

http::Reply textReply(std::string body) {
  http::Reply r;
  r.body = std::move(body);
  return r;
}

}  // namespace

boost::asio::awaitable<http::Reply> handleGetPaste(http::Request& req) {
  std::string pasteName = pastePath(req.param("id"));
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, pasteName);
  if (auto kept = viewCache().serve(pasteName, PageKind::templ)) co_return std::move(*kept);
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  if (Error terr = appendPastePage(r.body, paste, pConf.templDir)) {
    co_return textReply(fmt::format("Error was {}\nError recovering paste '{}'\n", terr, req.param("id")));
  }
  co_return r;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string pasteName = pastePath(req.param("id"));
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, req.param("id"));
  if (auto kept = viewCache().serve(pasteName, PageKind::bare)) co_return std::move(*kept);
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  appendBarePage(r.body, paste.content);
  co_return r;
}

}  // namespace quippa
