/*
 * Decodes, normalises and escapes URL paths, one byte at a time and without regard to character
 * encoding. The functions keep no state and do not call for each other's work: percentDecode does
 * not clean its result, and cleanPath treats "%2e" as ordinary text, so decoding has to come
 * before cleaning.
 */
#include "http/url.hpp"

#include <array>

#include "base/ascii.hpp"

namespace quippa::http {

namespace {

// '/' is in the set, so separators survive escaping; '%', '?', '#', blanks and bytes from 0x80 up
// are not.
constexpr std::array<bool, 256> pathSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : std::string_view("-._~$&+,/:;=@")) t[c] = true;
  return t;
}();

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    // On failure `out` keeps the part decoded so far. A '%' with fewer than two characters behind
    // it fails here as well.
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // `out` begins and ends with '/' throughout. For ".." after "/a/b/", the pop leaves "/a/b"
      // and the resize "/a/"; at the root ".." is dropped.
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last segment
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  bool trailing = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

// True exactly for the paths cleanPath would return unchanged, found without building a string;
// one trailing '/' is allowed.
bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

void escapePathTo(std::string& out, std::string_view path) {
  size_t n = 0;
  // This count must agree with the writing loop below, which does not check bounds: "a b" needs 1
  // + 3 + 1 = 5 bytes for "a%20b".
  for (unsigned char c : path) n += pathSafe[c] ? 1 : 3;
  size_t at = out.size();
  out.resize(at + n);
  char* o = out.data() + at;
  for (unsigned char c : path) {
    if (pathSafe[c]) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '%';
      *o++ = kHexDigitsUpper[c >> 4];
      *o++ = kHexDigitsUpper[c & 15];
    }
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  escapePathTo(out, path);
  return out;
}

}  // namespace quippa::http
