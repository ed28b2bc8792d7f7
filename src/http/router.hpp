// The request router: path templates and prefixes to handlers, named path values for the handler,
// and the router's own redirects, 405 and not-found replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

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
    int route = -1;     // index in the order added (handler, slashRedirect)
    PathParams params;  // the route's "{name}" values, views into the path without the trailing "/"
  };

  // A route matching every path that starts with `prefix`, taken literally (braces too); empty
  // `methods` means any method. A request it answers carries `label` (Request::routeLabel).
  void addPrefix(std::string prefix, std::vector<std::string> methods, Handler handler,
                 uint8_t label = kNoRouteLabel);
  // A route matching the whole path against `pattern`, where a segment "{name}" stands for one or
  // more bytes other than "/" (other braces are literal) and reaches the handler as
  // `req.param("name")`; at most PathParams::kCapacity of them. One trailing "/" more or less than
  // the pattern matches too (strict slash). A request it answers carries `label`.
  void addPath(std::string pattern, std::vector<std::string> methods, Handler handler,
               uint8_t label = kNoRouteLabel);

  // With `on`, HEAD is answered by the route that answers GET (as GET, without the body, and with
  // the length GET's body has), and a 405 carries "Allow" with the methods of the routes that fit
  // the path. Off (the default), HEAD needs a route of its own and a 405 carries nothing.
  void answerHeadAndAllow(bool on) { standard_ = on; }

  // Matches `method` (exactly, letter case included) and `path`, which must be clean (see
  // isCleanPath), against the routes. Allocates nothing.
  Match match(std::string_view method, std::string_view path) const noexcept;

  // Routes `req`: the index of the route whose handler is to answer it, with `req.params` and
  // `req.routeLabel` set; or -1 with the router's own reply (a redirect, 405 or the not-found
  // reply) in `out`.
  int dispatch(Request& req, Reply& out) const;

  // Answers `req` (its `params` set to what the route captured).
  boost::asio::awaitable<Reply> serve(Request& req) const;

 private:
  // A piece of a path template: literal text, or a one-segment variable.
  struct Token {
    std::string text;  // the literal, or the variable's name
    bool variable = false;
  };
  struct Route {
    bool prefix = false;
    std::string pattern;
    std::vector<std::string> methods;
    Handler handler;
    std::vector<Token> tokens;  // path routes: the pattern without its trailing "/"
    bool trailingSlash = false;
    uint8_t label = kNoRouteLabel;
  };
  // match() with the values going to `params` (set for a handler or slash-redirect outcome, else
  // empty) and the winning route's index to `route`, so dispatch fills the request's own. Inline
  // so that match() costs no extra call (measured: bench/router_bench.cpp).
  inline Match::Kind find(std::string_view method, std::string_view path, PathParams& params,
                          int& route) const noexcept;
  // Whether `path` fits `r`; the values of its variables are added to `params`.
  static bool fits(const Route& r, std::string_view path, PathParams& params) noexcept;

  // The "Allow" value for the clean `path`: the methods of every route that fits it, GET, HEAD
  // and POST first in that order, HEAD wherever GET is.
  std::string allowFor(std::string_view path) const;

  std::vector<Route> routes_;
  bool standard_ = false;
};

}  // namespace quippa::http
