/*
 * Looks up request header fields by linear scan.
 */
#include "http/request.hpp"

#include "base/ascii.hpp"

namespace quippa::http {

std::string_view Headers::get(std::string_view name) const {
  for (auto& [n, v] : list) {
    if (iequals(n, name)) return v;
  }
  // An empty field gives the same result; has() tells them apart.
  return {};
}

bool Headers::has(std::string_view name) const {
  for (auto& [n, v] : list) {
    if (iequals(n, name)) return true;
  }
  return false;
}

}  // namespace quippa::http
