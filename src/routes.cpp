#include "routes.hpp"

#include <string>
#include <string_view>

#include "config.hpp"
#include "handlers.hpp"
#include "http/files.hpp"
#include "ops.hpp"

namespace quippa {

namespace {
boost::asio::awaitable<http::Reply> notFoundRoute(http::Request&) { co_return http::notFound(); }
}  // namespace

http::Router buildRoutes() {
  http::Router r;
  std::string st = "/" + pConf.staticDir + "/";
  r.addPrefix(st, {}, [st](http::Request& req) -> boost::asio::awaitable<http::Reply> {
    co_return http::serveTree(req, pConf.staticDir, std::string_view(req.path).substr(st.size() - 1));
  });
  r.addPrefix("/favicon.ico", {"GET"}, notFoundRoute);
  r.addPrefix("/robots.txt", {"GET"}, notFoundRoute);
  r.addPath("/-/healthy", {"GET", "HEAD"}, handleHealthy);
  if (pConf.metrics) r.addPath("/-/metrics", {"GET"}, handleMetrics);
  r.addPath("/", {"GET"}, handleIndex);
  r.addPath("/", {"POST"}, handlePutPaste);
  r.addPath("/{id}", {"GET"}, handleGetPaste);
  r.addPath("/{id}/raw", {"GET"}, handleGetRawPaste);
  r.addPath("/{id}/text", {"GET"}, handleGetTextPaste);
  return r;
}

}  // namespace quippa
