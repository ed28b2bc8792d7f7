#include "http/router.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "base/html_escape.hpp"
#include "http/url.hpp"
#include "http/wire.hpp"

namespace quippa::http {

namespace {

// A whole segment "{name}" is a variable; any other brace is literal text.
bool isVariable(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}' &&
         seg.substr(1, seg.size() - 2).find_first_of("{}") == std::string_view::npos;
}

// Byte equality of `n` bytes; route texts and methods are short, and a plain loop beats a call.
// Measured: bench/router_bench.cpp (BM_CleanMatch, BM_Dispatch)
bool sameBytes(const char* a, const char* b, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool same(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// The request URL with its path replaced by `path` (+ "/" when `addSlash`): scheme and host only
// for an absolute-form target, the path percent-encoded, the query exactly as sent (a lone "?"
// too).
std::string urlWithPath(const Request& req, std::string_view path, bool addSlash = false) {
  std::string u;
  u.reserve(req.scheme.size() + req.host.size() + path.size() + req.rawQuery.size() + 16);
  if (!req.scheme.empty()) u.append(req.scheme).append("://").append(req.host);
  escapePathTo(u, path);
  if (addSlash) u.push_back('/');
  if (req.hasQuery) u.append("?").append(req.rawQuery);
  return u;
}

Reply cleanRedirect(const Request& req, std::string_view clean) {
  Reply r;
  r.status = 301;
  r.headers.emplace_back("Location", urlWithPath(req, clean));
  return r;
}

// The trailing-slash redirect. The query is raw, so its bytes of 128 and above are escaped here
// (lower-case hex) to keep the header ASCII; the link in the body keeps them, HTML-escaped.
Reply slashRedirect(const Request& req, std::string_view path) {
  bool remove = path.ends_with('/');
  std::string target = urlWithPath(req, remove ? path.substr(0, path.size() - 1) : path, !remove);
  Reply r;
  r.status = 301;
  std::string& b = r.text();
  b.reserve(target.size() + 48);
  b.append("<a href=\"");
  htmlEscapeTo(b, target);
  b.append("\">Moved Permanently</a>.\n\n");
  std::string loc;
  size_t high = 0;
  for (unsigned char c : target) high += c >= 0x80;
  if (high == 0) {
    loc = std::move(target);
  } else {
    loc.reserve(target.size() + 2 * high);
    for (unsigned char c : target) {
      if (c < 0x80) {
        loc.push_back(static_cast<char>(c));
      } else {
        loc.push_back('%');
        loc.push_back(kHexDigits[c >> 4]);
        loc.push_back(kHexDigits[c & 15]);
      }
    }
  }
  r.headers.reserve(2);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Location", std::move(loc));
  return r;
}

}  // namespace

void Router::addPrefix(std::string prefix, std::vector<std::string> methods, Handler handler,
                       uint8_t label) {
  Route r;
  r.prefix = true;
  r.label = label;
  r.pattern = std::move(prefix);
  r.methods = std::move(methods);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::addPath(std::string pattern, std::vector<std::string> methods, Handler handler,
                     uint8_t label) {
  Route r;
  r.label = label;
  r.pattern = std::move(pattern);
  r.methods = std::move(methods);
  r.handler = std::move(handler);
  std::string_view p = r.pattern;
  r.trailingSlash = p.ends_with('/');
  if (r.trailingSlash) p.remove_suffix(1);
  std::string lit;
  size_t variables = 0;
  for (size_t start = 0;;) {
    size_t end = std::min(p.find('/', start), p.size());
    std::string_view seg = p.substr(start, end - start);
    if (isVariable(seg)) {
      if (!lit.empty()) r.tokens.push_back({std::exchange(lit, {}), false});
      r.tokens.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
      ++variables;
    } else {
      lit.append(seg);
    }
    if (end == p.size()) break;
    lit.push_back('/');
    start = end + 1;
  }
  if (!lit.empty()) r.tokens.push_back({std::move(lit), false});
  // The table is built once at start-up from the program's own templates: one with more variables
  // than a request has room for is a programming error, stopped before it can serve.
  if (variables > PathParams::kCapacity) {
    std::fprintf(stderr, "router: path template %s has more than %zu variables\n",
                 r.pattern.c_str(), PathParams::kCapacity);
    std::abort();
  }
  routes_.push_back(std::move(r));
}

bool Router::fits(const Route& r, std::string_view path, PathParams& params) noexcept {
  if (r.prefix) {
    return path.size() >= r.pattern.size() &&
           sameBytes(path.data(), r.pattern.data(), r.pattern.size());
  }
  // Strict slash: the path and the template are compared without their trailing "/".
  if (path.ends_with('/')) path.remove_suffix(1);
  size_t pos = 0;
  for (const Token& t : r.tokens) {
    if (!t.variable) {
      if (path.size() - pos < t.text.size() ||
          !sameBytes(path.data() + pos, t.text.data(), t.text.size())) {
        return false;
      }
      pos += t.text.size();
      continue;
    }
    size_t end = std::min(path.find('/', pos), path.size());
    if (end == pos) return false;
    params.add(t.text, path.substr(pos, end - pos));  // room checked by addPath
    pos = end;
  }
  return pos == path.size();
}

Router::Match::Kind Router::find(std::string_view method, std::string_view path, PathParams& params,
                                 int& route) const noexcept {
  bool pathFits = false;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    params.clear();
    if (!fits(r, path, params)) continue;
    auto allows = [method, this](const std::string& allowed) {
      return same(allowed, method) || (standard_ && same(method, "HEAD") && same(allowed, "GET"));
    };
    if (!r.methods.empty() && std::none_of(r.methods.begin(), r.methods.end(), allows)) {
      pathFits = true;
      continue;
    }
    route = static_cast<int>(i);
    return !r.prefix && path.ends_with('/') != r.trailingSlash ? Match::Kind::slashRedirect
                                                               : Match::Kind::handler;
  }
  params.clear();
  route = -1;
  return pathFits ? Match::Kind::methodNotAllowed : Match::Kind::notFound;
}

Router::Match Router::match(std::string_view method, std::string_view path) const noexcept {
  Match m;
  m.kind = find(method, path, m.params, m.route);
  return m;
}

int Router::dispatch(Request& req, Reply& out) const {
  req.params.clear();
  req.routeLabel = kNoRouteLabel;
  if (!isCleanPath(req.path)) {
    out = cleanRedirect(req, cleanPath(req.path));
    return -1;
  }
  int route = -1;
  switch (find(req.method, req.path, req.params, route)) {
    case Match::Kind::handler:
      req.routeLabel = routes_[static_cast<size_t>(route)].label;
      return route;
    case Match::Kind::slashRedirect:
      req.params.clear();
      out = slashRedirect(req, req.path);
      return -1;
    case Match::Kind::methodNotAllowed:
      out = Reply{};
      out.status = 405;
      if (standard_) out.headers.emplace_back("Allow", allowFor(req.path));
      return -1;
    case Match::Kind::notFound: break;
  }
  out = notFound();
  return -1;
}

std::string Router::allowFor(std::string_view path) const {
  static constexpr std::string_view kFirst[] = {"GET", "HEAD", "POST"};
  std::vector<std::string_view> methods;
  PathParams unused;
  for (const Route& r : routes_) {
    unused.clear();
    if (!fits(r, path, unused)) continue;
    for (const std::string& m : r.methods) {
      if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
      if (m == "GET" && std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
        methods.push_back("HEAD");
      }
    }
  }
  auto rank = [](std::string_view m) {
    return static_cast<size_t>(std::find(std::begin(kFirst), std::end(kFirst), m) -
                               std::begin(kFirst));
  };
  std::stable_sort(methods.begin(), methods.end(),
                   [&](std::string_view a, std::string_view b) { return rank(a) < rank(b); });
  std::string allow;
  for (std::string_view m : methods) allow.append(allow.empty() ? "" : ", ").append(m);
  return allow;
}

namespace {

// A HEAD answered as GET carries the length of the body GET would send, also where GET would
// chunk it.
void headAnswer(Reply& r) {
  r.headOnly = true;
  if (r.status < 200 || r.status == 204 || r.status == 304 || r.find("Content-Length")) return;
  const auto* shared = std::get_if<std::shared_ptr<const SharedBody>>(&r.body);
  const size_t size = shared ? (*shared)->size : r.text().size();
  if (size > kMaxLengthBody) r.headers.emplace_back("Content-Length", std::to_string(size));
}

// The answer of `handler`, a GET route's, to the HEAD `req`: a coroutine of its own, so that the
// other requests' frames stay as they were.
boost::asio::awaitable<Reply> headOf(Request& req, const Handler& handler) {
  Reply r = co_await handler(req);
  headAnswer(r);
  co_return r;
}

}  // namespace

boost::asio::awaitable<Reply> Router::serve(Request& req) const {
  Reply out;
  int route = dispatch(req, out);
  if (route < 0) co_return out;
  if (standard_ && req.method == "HEAD")
    co_return co_await headOf(req, routes_[static_cast<size_t>(route)].handler);
  co_return co_await routes_[static_cast<size_t>(route)].handler(req);
}

}  // namespace quippa::http
