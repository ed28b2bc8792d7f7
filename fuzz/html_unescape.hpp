#pragma once
// The inverse of HTML text escaping, for fuzz targets that check escaped output reads back.
#include <string>
#include <string_view>
#include <utility>

namespace quippa::fuzz {

// Undoes the five entities of the escaping into `out`; false at a "&" that starts none of them.
inline bool htmlUnescape(std::string_view s, std::string& out) {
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

}  // namespace quippa::fuzz
