#include "http/request.hpp"

#include <strings.h>

namespace quippa::http {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (auto& [n, v] : list) {
    if (sameName(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (auto& [n, v] : list) {
    if (sameName(n, name)) return true;
  }
  return false;
}

}  // namespace quippa::http
