#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// The replies the router gives by itself, byte for byte.
TEST(Routing, OwnReplies) {
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: 19\r\n\r\n404 page not "
      "found\n";
  const std::string notAllowed =
      "HTTP/1.1 405 Method Not Allowed\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
  auto moved = [](const std::string& location) {
    return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
           "\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string slashBody =
      "<a href=\"/0123456789abcdef?a=%C3%A9&amp;b=\xc3\xa9\">Moved Permanently</a>.\n\n";
  struct Case {
    std::string request;  // method and target
    std::string reply;
  } cases[] = {
      // Cleaning: the path decoded first, then written in the standard escaping.
      {"GET /a//b/./c/..?x=%41&y", moved("/a/b?x=%41&y")},
      {"GET /%2e%2e/%7e%41%c3%a9/", moved("/~A%C3%A9/")},
      {"GET /x%2F%2Fy", moved("/x/y")},
      {"POST //?", moved("/?")},
      {"GET /a/.?\xc3\xa9=%zz", moved("/a?\xc3\xa9=%zz")},
      {"GET *", moved("/%2A")},
      {"GET http://example.com:81/a/../b?q", moved("http://example.com:81/b?q")},
      {"GET http://example.com", moved("http://example.com/")},
      // Strict slash.
      {"GET /0123456789abcdef/?a=%C3%A9&b=\xc3\xa9",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /0123456789abcdef?a=%C3%A9&b=%c3%a9\r\nDate: DATE\r\nContent-Length: " +
           std::to_string(slashBody.size()) + "\r\n\r\n" + slashBody},
      // A route fits the path but not the method.
      {"HEAD /", notAllowed},
      {"PUT /", notAllowed},
      {"get /", notAllowed},
      {"POST /abc/", notAllowed},
      {"HEAD /abc/raw/", notAllowed},
      {"HEAD /favicon.ico", notAllowed},
      {"POST /robots.txt/a/b", notAllowed},
      // Nothing fits.
      {"GET /favicon.ico/", notFound},
      {"GET /robots.txt", notFound},
      {"GET /abc/def", notFound},
      {"POST /abc/raw/x", notFound},
  };
  Server s;
  for (const Case& c : cases) {
    std::string reply =
        normalizeDate(s.exchange(c.request + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(reply, c.reply) << c.request;
  }
}

// Braces in the static directory are literal; the bare directory name is a paste ID.
TEST(Routing, StaticPrefixTakenLiterally) {
  Server s("static_dir={x}\n", [](const ScratchDir& d) { d.write("{x}/f.txt", "static text\n"); });
  std::string reply = s.exchange("GET /%7Bx%7D/f.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nstatic text\n")) << reply;
  reply = s.exchange("POST /y/f.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
}

}  // namespace
}  // namespace e2e
