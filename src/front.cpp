#include "config.hpp"
#include "handlers.hpp"
#include "http/files.hpp"

namespace quippa {

boost::asio::awaitable<http::Reply> handleIndex(http::Request& req) {
  // The front page may go out precompressed (index.html.br and the like beside it), so every reply
  // says that it depends on "Accept-Encoding", whether or not this site has the siblings.
  http::Reply r = http::serveFile(req, pConf.templDir + "/index.html", pConf.standardHttp);
  if (!r.find("Vary")) r.set("Vary", "Accept-Encoding");
  co_return r;
}

}  // namespace quippa
