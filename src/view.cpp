#include <string>

#include "base/log.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "paste.hpp"
#include "templ.hpp"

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
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  uint64_t tooLarge = 0;
  if (Error terr = appendPastePage(r.body, paste, pConf.templDir, &tooLarge)) {
    http::Reply failure = textReply(fmt::format("Error was {}\nError recovering paste '{}'\n", terr, req.param("id")));
    if (tooLarge) {
      log::printf("Page of paste '{}' too large: {} bytes\n", req.param("id"), tooLarge);
      failure.status = 500;
    }
    co_return failure;
  }
  co_return r;
}

boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request& req) {
  std::string pasteName = pastePath(req.param("id"));
  log::printf("Received GET from {} for  '{}'\n", req.remoteAddr, req.param("id"));
  auto [paste, err] = retrieve(pasteName);
  if (err) co_return textReply(err.text + "\n");
  http::Reply r;
  appendBarePage(r.body, paste.content);
  co_return r;
}

}  // namespace quippa
