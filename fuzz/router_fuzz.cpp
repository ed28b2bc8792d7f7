// Any bytes as a request path (the first byte picks the method): cleaning yields a clean path that
// cleaning leaves alone, and a captured id is one whole segment that is never "." or "..".
// Seeds: fuzz/corpus/router (e.g. router_fuzz -max_total_time=60 fuzz/corpus/router).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"
#include "http/router.hpp"
#include "http/url.hpp"
#include "metrics.hpp"
#include "routes.hpp"

namespace {

using quippa::http::Reply;
using quippa::http::Request;
using quippa::http::Router;

void check(bool ok) {
  if (!ok) std::abort();
}

// The server's own route table, with static files below "/static/".
const Router& table() {
  static const Router r = [] {
    quippa::pConf.staticDir = "static";
    static quippa::Metrics counters(1);
    return quippa::buildRoutes(counters);
  }();
  return r;
}

// The routes that capture an id come last in the table: from the one that serves "/{id}".
int firstIdRoute() {
  static const int first = table().match("GET", "/0123456789abcdef").route;
  return first;
}

void checkId(std::string_view id, std::string_view path) {
  check(!id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..");
  check(id.data() >= path.data() && id.data() + id.size() <= path.data() + path.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const methods[] = {"GET", "POST", "HEAD", "get"};
  const char* method = size > 0 ? methods[data[0] & 3] : "GET";
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (size > 0) path.remove_prefix(1);

  std::string clean = quippa::http::cleanPath(path);
  check(clean.starts_with('/'));
  check(clean.find("//") == std::string::npos);
  for (std::string_view bad : {"/./", "/../"}) check(clean.find(bad) == std::string::npos);
  check(!clean.ends_with("/.") && !clean.ends_with("/.."));
  check(quippa::http::cleanPath(clean) == clean);
  check(quippa::http::isCleanPath(clean));
  check(quippa::http::isCleanPath(path) == (clean == path));

  const Router& router = table();
  Router::Match m = router.match(method, clean);
  if (m.route >= firstIdRoute()) checkId(m.params.get("id"), clean);

  Request req;
  req.method = method;
  req.path = std::string(path);
  req.hasQuery = true;
  req.rawQuery = path;  // raw bytes in the query too
  Reply out;
  int route = router.dispatch(req, out);
  if (route >= firstIdRoute()) checkId(req.param("id"), req.path);
  if (route < 0 && out.status == 301) {
    const std::string* loc = out.find("Location");
    check(loc != nullptr && !loc->empty());
    if (out.find("Content-Type")) {
      for (unsigned char c : *loc) check(c < 0x80);
    }
  }
  return 0;
}
