#include "http/router.hpp"

namespace quippa::http {

// Placeholder matching until path cleaning and strict slash land.
void Router::addPrefix(std::string prefix, std::vector<std::string> methods, Handler handler) {
  routes_.push_back({true, std::move(prefix), std::move(methods), std::move(handler)});
}

void Router::addPath(std::string pattern, std::vector<std::string> methods, Handler handler) {
  routes_.push_back({false, std::move(pattern), std::move(methods), std::move(handler)});
}

boost::asio::awaitable<Reply> Router::serve(Request& req) const {
  for (const Route& r : routes_) {
    bool pathOk = r.prefix ? req.path.starts_with(r.pattern) : req.path == r.pattern;
    if (!pathOk) continue;
    bool methodOk = r.methods.empty();
    for (auto& m : r.methods) methodOk = methodOk || m == req.method;
    if (methodOk) co_return co_await r.handler(req);
  }
  co_return notFound();
}

}  // namespace quippa::http
