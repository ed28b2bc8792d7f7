// Request heads and bodies as the server reads them: the head is found (in one piece and in
// growing prefixes, which must agree), parsed, its target split and its path decoded, then the body
// is decoded through a small sink. Checks that every view stays inside the head and that the body
// never yields more bytes than were sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "http/head.hpp"
#include "http/host.hpp"

using namespace quippa::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view v, std::string_view area) {
  return v.empty() || (v.data() >= area.data() && v.data() + v.size() <= area.data() + area.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  while (data.starts_with("\r\n") || data.starts_with("\n"))
    data.remove_prefix(data[0] == '\n' ? 1 : 2);

  size_t from = 0;
  bool tooLarge = false;
  size_t whole = findHeadEnd(data, from, tooLarge);

  // The same bytes arriving in pieces of 7 must give the same answer.
  size_t from2 = 0, step = 0;
  bool tooLarge2 = false;
  for (size_t have = 7;; have += 7) {
    if (have > data.size()) have = data.size();
    step = findHeadEnd(data.substr(0, have), from2, tooLarge2);
    if (step != 0 || have == data.size()) break;
  }
  check(step == whole && tooLarge2 == tooLarge);
  if (whole == 0 || whole == kNoHead) return 0;
  check(whole <= kMaxHeadBytes &&
        (data.substr(whole - 2, 2) == "\n\n" || data.substr(whole - 3, 3) == "\n\r\n"));

  Request req;
  RequestParser parser(req);
  boost::system::error_code ec;
  std::string normalized;
  std::string_view head = data.substr(0, whole);
  if (normalizeLineEnds(head, normalized)) head = normalized;
  size_t used = parser.feed(head.data(), head.size(), ec);
  if (ec || used != head.size() || !parser.is_header_done()) return 0;
  check(inside(req.method, head) && inside(req.target, head));
  for (auto& [n, v] : req.headers.list) check(inside(n, head) && inside(v, head));
  if (!splitTarget(req)) return 0;
  check(inside(req.rawQuery, head) && inside(req.scheme, head) && inside(req.host, head));
  check(req.path.size() <= req.target.size());
  (void)hostAcceptable(req);  // any bytes of Host or an authority are judged without a fault

  // The body, through a sink of 5 bytes at a time.
  std::string_view rest = data.substr(whole);
  size_t decoded = 0;
  char sink[5];
  while (!parser.is_done() && !rest.empty()) {
    parser.sink(sink, sizeof sink);
    size_t n = parser.feed(rest.data(), rest.size(), ec);
    check(n <= rest.size() && parser.got() <= sizeof sink);
    rest.remove_prefix(n);
    decoded += parser.got();
    if (ec == boost::beast::http::error::need_buffer) continue;
    if (ec || (n == 0 && parser.got() == 0)) break;
  }
  check(decoded <= data.size() - whole);
  return 0;
}
