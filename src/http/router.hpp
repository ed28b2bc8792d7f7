#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

namespace quippa::http {

// Routes requests by their decoded path: cleans the path (301 to the clean form), tries the routes
// in the order added, redirects away a trailing "/" that a path template lacks (strict slash), and
// answers 405 or the not-found reply when nothing matches. Built once; read-only while serving.
class Router {
 public:
  // A route matching every path that starts with `prefix`; empty `methods` means any method.
  void addPrefix(std::string prefix, std::vector<std::string> methods, Handler handler);
  // A route matching the whole path against `pattern`, where "{id}" stands for one or more bytes
  // other than "/"; the captured value reaches the handler as `Request::id`.
  void addPath(std::string pattern, std::vector<std::string> methods, Handler handler);

  // Answers `req` (its `id` is set for a path route that captures one).
  boost::asio::awaitable<Reply> serve(Request& req) const;

 private:
  struct Route {
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> methods;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace quippa::http
