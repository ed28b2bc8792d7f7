#include "http/host.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <string>

namespace quippa::http {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// unreserved and sub-delims: what a registered name holds besides percent-escapes.
bool isNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// A registered name; a dotted IPv4 address is one too, as far as its characters go.
bool validRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isNameChar(s[i])) {
      return false;
    }
  }
  return true;
}

// The address between the brackets: hex digits, ":" and a dotted IPv4 tail, in one of the shapes
// the system's parser knows (no zone identifier, no future address form).
bool validIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  std::string text(s);
  in6_addr addr;
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of `value`, without its port; false when the port is not digits.
bool splitPort(std::string_view value, std::string_view& host) {
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
    host = value.substr(0, close + 1);
    return true;
  }
  size_t colon = value.find(':');
  if (colon != std::string_view::npos && !allDigits(value.substr(colon + 1))) return false;
  host = value.substr(0, colon);
  return true;
}

}  // namespace

bool validHost(std::string_view value) {
  std::string_view host;
  if (!splitPort(value, host)) return false;
  if (!host.empty() && host.front() == '[') return validIPv6(host.substr(1, host.size() - 2));
  return validRegName(host);
}

bool hostAcceptable(const Request& req) {
  if (!req.scheme.empty()) {
    std::string_view host;
    return req.host.find('@') == std::string_view::npos && validHost(req.host) &&
           splitPort(req.host, host) && !host.empty();
  }
  std::string_view value;
  int count = 0;
  for (const auto& [name, v] : req.headers.list) {
    if (name.size() == 4 && ::strncasecmp(name.data(), "Host", 4) == 0) {
      value = v;
      ++count;
    }
  }
  if (count == 0) return req.version < 11;
  return count == 1 && validHost(value);
}

}  // namespace quippa::http
