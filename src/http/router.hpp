#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/handler.hpp"

namespace quippa::http {

// Routes requests by their decoded path: cleans the path (301 to the clean form), tries the routes
// in the order added, redirects away a trailing "/" that a path template lacks (strict slash), and
// answers 405 or the not-found reply when nothing matches. Built once; read-only while serving.
class Router {
 public:
  // What the routes make of one clean path and method.
  struct Match {
    enum class Kind : uint8_t {
      handler,           // `route` answers
      slashRedirect,     // `route` won, but the path and its template differ in a trailing "/"
      methodNotAllowed,  // some route fits the path, none the method
      notFound,
    };
    Kind kind = Kind::notFound;
    int route = -1;       // index in the order added (handler, slashRedirect)
    std::string_view id;  // the `{id}` value, a view into the path without the trailing "/"
  };

  // A route matching every path that starts with `prefix`, taken literally (braces too); empty
  // `methods` means any method.
  void addPrefix(std::string prefix, std::vector<std::string> methods, Handler handler);
  // A route matching the whole path against `pattern`, where a segment "{name}" stands for one or
  // more bytes other than "/" (other braces are literal); the "{id}" value reaches the handler as
  // `Request::id`. One trailing "/" more or less than the pattern matches too (strict slash).
  void addPath(std::string pattern, std::vector<std::string> methods, Handler handler);

  // Matches `method` (exactly, letter case included) and `path`, which must be clean (see
  // isCleanPath), against the routes. Allocates nothing.
  Match match(std::string_view method, std::string_view path) const noexcept;

  // Routes `req`: the index of the route whose handler is to answer it, with `req.id` set; or -1
  // with the router's own reply (a redirect, 405 or the not-found reply) in `out`.
  int dispatch(Request& req, Reply& out) const;

  // Answers `req` (its `id` is set for a path route that captures one).
  boost::asio::awaitable<Reply> serve(Request& req) const;

 private:
  // A piece of a path template: literal text, or a one-segment variable.
  struct Token {
    std::string text;  // the literal, or the variable's name
    bool variable = false;
    bool isId = false;  // the variable named "id"
  };
  struct Route {
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> methods;
    Handler handler;
    std::vector<Token> tokens;  // path routes: the pattern without its trailing "/"
    bool trailingSlash = false;
  };
  static bool fits(const Route& r, std::string_view path, std::string_view& id) noexcept;

  std::vector<Route> routes_;
};

}  // namespace quippa::http
