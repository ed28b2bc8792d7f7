#include "config.hpp"
#include "handlers.hpp"
#include "http/files.hpp"

namespace quippa {

boost::asio::awaitable<http::Reply> handleIndex(http::Request& req) {
  co_return http::serveFile(req, pConf.templDir + "/index.html", pConf.standardHttp);
}

}  // namespace quippa
