// HTML text escaping on any bytes: the escaped text holds none of the five special bytes raw, each
// "&" starts one of the five entities, reading the entities back gives the input, and the block-wise
// escaper agrees with the portable one, both appending to what the output already held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The inverse of the escaping: false at a "&" that starts none of its entities.
bool unescape(std::string_view s, std::string& out) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool found = false;
    for (auto [e, c] : entities) {
      if (s.substr(i).starts_with(e)) {
        out.push_back(c);
        i += e.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quippa;
  using namespace quippa::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string fast = htmlEscape(in);
  check(fast.find_first_of("<>\"'") == std::string::npos);
  std::string back;
  check(unescape(fast, back) && back == in);

  // Both escapers append: the bytes already there stay, and the rest is the same text.
  const std::string_view before = "x&<";
  std::string a(before), b(before);
  htmlEscapeTo(a, in);
  htmlEscapePortableTo(b, in);
  check(a == b && a.starts_with(before) && std::string_view(a).substr(before.size()) == fast);
  return 0;
}
