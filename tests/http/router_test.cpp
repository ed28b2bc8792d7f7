/*
 * Checks which route answers a method and path, and what the router replies when none does. Most
 * tests use a seven-route table shaped like the server's, whose handlers report their own name and
 * the id they got in reply headers, so a missing "X-Handler" means the router answered by itself.
 * A request goes either through serve() on a private event loop, which gives the whole reply, or
 * straight to match() or dispatch(), which show the route index and the captured values. Routes
 * are numbered from 0 in the order they are added, and several tests depend on those numbers.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/url.hpp"

namespace quippa::http {
namespace {

// A handler that names itself and echoes the "id" path value it was given.
Handler named(std::string name) {
  // A lambda coroutine keeps its captures in the closure, not in the coroutine frame, so the
  // closure must outlive the awaitable. The tests keep the router alive until run() has returned.
  return [name](Request& req) -> boost::asio::awaitable<Reply> {
    Reply r;
    r.headers.emplace_back("X-Handler", name);
    // The header is added even when the value is empty, so a test can tell an empty id from a
    // handler that never ran.
    r.headers.emplace_back("X-Id", std::string(req.param("id")));
    co_return r;
  };
}

// The server's route table, each handler replaced by one that names itself.
Router table(const std::string& staticDir) {
  Router r;
  // Adding this route first makes it index 0 and "/{id}" index 5, which StaticPrefix checks. The
  // closing slash belongs to the prefix, so "/static" alone falls through to route 5 with the id
  // "static".
  r.addPrefix("/" + staticDir + "/", {}, named("static"));
  r.addPrefix("/favicon.ico", {"GET"}, named("favicon"));
  r.addPrefix("/robots.txt", {"GET"}, named("robots"));
  r.addPath("/", {"GET"}, named("index"));
  r.addPath("/", {"POST"}, named("put"));
  r.addPath("/{id}", {"GET"}, named("paste"));
  r.addPath("/{id}/raw", {"GET"}, named("raw"));
  return r;
}

// Drives one request to its end on the calling thread. The completion callback may hold references
// to locals because ctx.run() returns only when no work is left, and an exception rethrown in it
// leaves through ctx.run() into the test.
Reply run(const Router& router, Request& req) {
  boost::asio::io_context ctx;
  Reply out;
  boost::asio::co_spawn(ctx, router.serve(req), [&](std::exception_ptr e, Reply r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  ctx.run();
  return out;
}

// The marker for a missing header differs from the empty string, which is what a header with no
// value gives.
std::string header(const Reply& r, std::string_view name) {
  const std::string* v = r.find(name);
  return v ? *v : "<none>";
}

TEST(Router, Table) {
  struct Case {
    const char* method;
    // A std::string with an explicit length, because one case holds a NUL byte: "/a\nb\0\xff\xfe"
    // is 7 bytes and its id the last 6.
    std::string path;
    unsigned status;
    const char* location;  // nullptr: no "Location"
    const char* handler;   // nullptr: the router answered
    std::string id;
  } cases[] = {
      {"GET", "/", 200, nullptr, "index", ""},
      {"POST", "/", 200, nullptr, "put", ""},
      {"HEAD", "/", 405, nullptr, nullptr, ""},
      {"PUT", "/", 405, nullptr, nullptr, ""},
      {"get", "/", 405, nullptr, nullptr, ""},
      {"GET", "/0123456789abcdef", 200, nullptr, "paste", "0123456789abcdef"},
      {"GET", "/0123456789abcdef/raw", 200, nullptr, "raw", "0123456789abcdef"},
      {"GET", "/...", 200, nullptr, "paste", "..."},
      {"GET", std::string("/a\nb\0\xff\xfe", 7), 200, nullptr, "paste",
       std::string("a\nb\0\xff\xfe", 6)},
      {"GET", "/raw/raw", 200, nullptr, "raw", "raw"},
      // Strict slash: GET only, and only on path routes.
      {"GET", "/abc/", 301, "/abc", nullptr, ""},
      {"GET", "/abc/raw/", 301, "/abc/raw", nullptr, ""},
      {"POST", "/abc/", 405, nullptr, nullptr, ""},
      {"HEAD", "/abc/raw/", 405, nullptr, nullptr, ""},
      {"POST", "/abc", 405, nullptr, nullptr, ""},
      {"GET", "/abc/def", 404, nullptr, nullptr, ""},
      {"POST", "/abc/def", 404, nullptr, nullptr, ""},
      {"GET", "/abc/raw/x", 404, nullptr, nullptr, ""},
      // Prefix routes: no trailing-slash allowance, and method lists still count.
      {"GET", "/favicon.ico", 200, nullptr, "favicon", ""},
      {"GET", "/favicon.ico/", 200, nullptr, "favicon", ""},
      {"GET", "/favicon.icox/y/z", 200, nullptr, "favicon", ""},
      {"HEAD", "/favicon.ico", 405, nullptr, nullptr, ""},
      {"GET", "/robots.txt/", 200, nullptr, "robots", ""},
      {"POST", "/robots.txt/a/b", 405, nullptr, nullptr, ""},
      {"GET", "/static/", 200, nullptr, "static", ""},
      {"DELETE", "/static/a/b/", 200, nullptr, "static", ""},
      {"GET", "/static/x/raw", 200, nullptr, "static", ""},
      {"GET", "/static", 200, nullptr, "paste", "static"},
      {"POST", "/static", 405, nullptr, nullptr, ""},
      // Cleaning comes first, for every method.
      {"GET", "", 301, "/", nullptr, ""},
      {"GET", "a", 301, "/a", nullptr, ""},
      {"GET", "*", 301, "/%2A", nullptr, ""},
      {"POST", "//", 301, "/", nullptr, ""},
      {"GET", "/a//b", 301, "/a/b", nullptr, ""},
      {"GET", "/./a", 301, "/a", nullptr, ""},
      {"GET", "/a/..", 301, "/", nullptr, ""},
      {"GET", "/x/../", 301, "/", nullptr, ""},
      {"PUT", "/a/./b/", 301, "/a/b/", nullptr, ""},
      {"GET", "/static/../../etc", 301, "/etc", nullptr, ""},
      {"GET", "/\xc3\xa9 b?#%//", 301, "/%C3%A9%20b%3F%23%25/", nullptr, ""},
  };
  const Router router = table("static");
  for (const Case& c : cases) {
    std::string trace = std::string(c.method) + " " + testing::PrintToString(c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    // A value left over from earlier must not reach the handler: "GET /" has no variable, so its
    // "X-Id" has to be empty and not "stale".
    req.params.add("id", "stale");
    Reply r = run(router, req);
    EXPECT_EQ(r.status, c.status) << trace;
    EXPECT_EQ(header(r, "Location"), c.location ? c.location : "<none>") << trace;
    EXPECT_EQ(header(r, "X-Handler"), c.handler ? c.handler : "<none>") << trace;
    if (c.handler) {
      EXPECT_EQ(header(r, "X-Id"), c.id) << trace;
    }
  }
}

TEST(Router, OwnReplies) {
  const Router router = table("static");
  Request req;
  req.method = "PUT";
  req.path = "/";
  Reply r = run(router, req);
  EXPECT_EQ(r.status, 405u);
  // A 405 carries neither headers nor text, unlike the 404 below, which has both.
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.text(), "");

  req.method = "GET";
  req.path = "/a/b";
  r = run(router, req);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/plain; charset=utf-8"},
                                            {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.text(), "404 page not found\n");

  // The clean-path redirect carries only "Location", the query exactly as sent (raw bytes too).
  req.path = "/a//b";
  req.hasQuery = true;
  req.rawQuery = "x=\xc3\xa9&y=%41";
  r = run(router, req);
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.headers, (decltype(r.headers){{"Location", "/a/b?x=\xc3\xa9&y=%41"}}));
  EXPECT_EQ(r.text(), "");
  // hasQuery stays true while the query is empty, so the bare "?" of the target has to survive the
  // redirect.
  req.rawQuery = "";
  r = run(router, req);
  EXPECT_EQ(header(r, "Location"), "/a/b?");

  // Strict slash: high bytes of the whole target lower-case escaped in "Location", the body's link
  // HTML-escaped.
  req.path = "/\xc3\xa9<\"'&>/";
  // The path is percent-escaped in upper case first, so only the query still has high bytes when
  // the target is escaped: the same two bytes come out as %C3%A9 in the path and %c3%a9 in the
  // query. The body's link keeps the query bytes raw and turns "&" and "<" into entities.
  req.rawQuery = "q=\xc3\xa9&<";
  r = run(router, req);
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(r.headers, (decltype(r.headers){{"Content-Type", "text/html; charset=utf-8"},
                                            {"Location", "/%C3%A9%3C%22%27&%3E?q=%c3%a9&<"}}));
  EXPECT_EQ(r.text(),
            "<a href=\"/%C3%A9%3C%22%27&amp;%3E?q=\xc3\xa9&amp;&lt;\">Moved Permanently</a>.\n\n");
}

TEST(Router, AbsoluteFormKeepsSchemeAndHost) {
  const Router router = table("static");
  // The first two paths are redirected by cleaning and the third by the strict slash, so both
  // kinds of redirect must keep the scheme, host and port.
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"", "http://example.com:8080/?q"},
      {"/a/../b", "http://example.com:8080/b?q"},
      {"/abc/", "http://example.com:8080/abc?q"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.scheme = "http";
    req.host = "example.com:8080";
    req.hasQuery = true;
    req.rawQuery = "q";
    EXPECT_EQ(header(run(router, req), "Location"), c.location) << c.path;
  }
  // Routed by the path alone.
  Request req;
  req.method = "GET";
  req.path = "/abc/raw";
  req.scheme = "http";
  req.host = "other";
  EXPECT_EQ(header(run(router, req), "X-Handler"), "raw");
}

// Route 1 can only ever match when every segment of the static directory is a real name; braces
// in it are literal.
TEST(Router, StaticPrefix) {
  struct Case {
    const char* dir;
    bool reachable;
  } cases[] = {
      {"s", true},     {"a/b", true},   {"a..b/.c.", true}, {"{x}", true},     {"a{b", true},
      {"", false},     {".", false},    {"..", false},      {"a//b", false},   {"./s", false},
      {"s/..", false}, {"/abs", false}, {"s/", false},      {"a/../b", false},
  };
  for (const Case& c : cases) {
    const Router router = table(c.dir);
    // match() is called directly here, so the path has to be cleaned beforehand, as it is for a
    // served request. With the directory "a//b" the prefix is "/a//b/", but the cleaned path is
    // "/a/b/f", which cannot start with it.
    std::string path = cleanPath(std::string("/").append(c.dir).append("/f"));
    Router::Match m = router.match("GET", path);
    // The kind alone is not enough: for the directory "." the path cleans to "/f", which does find
    // a handler, but that of route 5.
    EXPECT_EQ(m.kind == Router::Match::Kind::handler && m.route == 0, c.reachable) << c.dir;
  }
  const Router braces = table("{x}");
  EXPECT_EQ(braces.match("GET", "/y/f").kind, Router::Match::Kind::notFound);
  Router::Match m = braces.match("GET", "/{x}");
  EXPECT_EQ(m.route, 5);
  EXPECT_EQ(m.params.get("id"), "{x}");
}

// Several variables in one template, each one whole segment, handed over by name; a route that
// fits the path but not the method leaves no values behind.
TEST(Router, NamedValues) {
  Router r;
  r.addPath("/{user}/{name}", {"POST"}, named("post"));
  r.addPath("/{user}/{name}", {"GET"}, named("get"));
  // "{c}{d}" is not a single variable filling its segment, so it is literal text: only a, b and e
  // get values. The closing slash is part of the template, so here the path without it is the one
  // redirected.
  r.addPath("/u/{a}/x/{b}/{c}{d}/{e}/", {"GET"}, named("many"));
  using Kind = Router::Match::Kind;
  struct Case {
    std::string path;
    Kind kind;
    int route;
    std::vector<std::pair<const char*, const char*>> values;  // name, value ("" for absent)
  } cases[] = {
      {"/ann/notes", Kind::handler, 1, {{"user", "ann"}, {"name", "notes"}, {"id", ""}}},
      {"/ann/notes/", Kind::slashRedirect, 1, {{"user", "ann"}, {"name", "notes"}}},
      {"/u/1/x/2/{c}{d}/3/", Kind::handler, 2, {{"a", "1"}, {"b", "2"}, {"e", "3"}, {"c", ""}}},
      {"/u/1/x/2/{c}{d}/3", Kind::slashRedirect, 2, {{"a", "1"}, {"e", "3"}}},
      {"/u/1/x//{c}{d}/3/", Kind::notFound, -1, {{"a", ""}, {"b", ""}}},
      {"/ann", Kind::notFound, -1, {{"user", ""}}},
  };
  for (const Case& c : cases) {
    Router::Match m = r.match("GET", c.path);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    EXPECT_EQ(m.route, c.route) << c.path;
    for (auto [name, value] : c.values)
      EXPECT_EQ(m.params.get(name), value) << c.path << " " << name;
  }
  // The path fits routes 0 and 1, but neither takes PUT.
  EXPECT_EQ(r.match("PUT", "/ann/notes").params.size(), 0u);

  // Through dispatch the values reach the handler as views into the request's path.
  Request req;
  req.method = "GET";
  req.path = "/ann/notes";
  Reply out;
  // The result is the index of the matched route: the GET template was added second.
  ASSERT_EQ(r.dispatch(req, out), 1);
  EXPECT_EQ(req.param("name"), "notes");
  // "notes" starts at offset 5 of "/ann/notes". Since the value points into req.path, changing the
  // path after dispatch would spoil it.
  EXPECT_EQ(req.param("name").data(), req.path.data() + 5);
  EXPECT_EQ(req.param("nope"), "");
}

TEST(RouterDeathTest, TooManyVariables) {
  Router r;
  // Four variables are accepted, which pins the limit from below. The fifth ends the process while
  // the table is being built, not when a request arrives.
  r.addPath("/{a}/{b}/{c}/{d}", {}, named("four"));
  EXPECT_DEATH(r.addPath("/{a}/{b}/{c}/{d}/{e}", {}, named("five")), "more than 4 variables");
}

}  // namespace
}  // namespace quippa::http
