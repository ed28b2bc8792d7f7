/*
 * Maps file name extensions to content types. The shared table is built once: the built-in entries
 * go in first, then the system lists are applied in order, so a later list overrides an earlier
 * one. Each entry is stored under its extension as written and in lower case, and a lookup tries
 * them in that order.
 */
#include "http/mime.hpp"

#include <fcntl.h>

#include <mutex>

#include "base/ascii.hpp"
#include "base/fd.hpp"

namespace quippa::http {

namespace {

bool hasCharset(std::string_view type) {
  for (size_t semi = type.find(';'); semi != std::string_view::npos;
       semi = type.find(';', semi + 1)) {
    if (istartsWith(trimLeft(type.substr(semi + 1)), "charset=")) return true;
  }
  return false;
}

// The whole of a small system file, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  auto [fd, err] = openFile(path, O_RDONLY);
  // A list that can't be opened becomes empty text, which adds no entries.
  if (err) return {};
  std::string out;
  size_t len = 0;
  (void)readAll(fd.get(), out, len);  // what was read before a failure is kept
  out.resize(len);
  return out;
}

}  // namespace

MimeTable MimeTable::builtin() {
  MimeTable t;
  static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (auto [ext, type] : kBuiltin) t.add(ext, type);
  return t;
}

void MimeTable::add(std::string_view ext, std::string_view type) {
  std::string value(type);
  if (type.starts_with("text/") && !hasCharset(type)) value += "; charset=utf-8";
  // Extensions differing only in case share this key, so the last one added wins here, while
  // `exact_` keeps them apart.
  lower_.insert_or_assign(toLower(ext), value);
  exact_.insert_or_assign(std::string(ext), std::move(value));
}

void MimeTable::addTypesFile(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view type;
    std::string ext;
    while (true) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      size_t end = 0;
      while (end < line.size() && !blank(line[end])) ++end;
      // Blanks were just skipped, so an empty field means the line is used up.
      if (end == 0) break;
      std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      // "#" starts a comment only at the start of a field; inside one it is an ordinary character.
      if (field.front() == '#') break;
      if (type.empty()) {
        // A type needs a "/" between two non-empty names; anything else skips the line.
        size_t slash = field.find('/');
        if (slash == 0 || slash == std::string_view::npos || slash + 1 == field.size()) break;
        type = field;
        continue;
      }
      ext.clear();
      ext.push_back('.');
      ext.append(field);
      add(ext, type);
    }
  }
}

std::string_view MimeTable::find(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  // Without an upper-case letter, `ext` can be looked up as it is, sparing a lower-case copy. This
  // can still hit after the exact miss: an added ".ABC" is found as ".abc".
  bool upper = false;
  for (char c : ext) upper |= c >= 'A' && c <= 'Z';
  auto it = upper ? lower_.find(toLower(ext)) : lower_.find(ext);
  return it != lower_.end() ? std::string_view(it->second) : std::string_view();
}

const MimeTable& systemMimeTable() {
  static std::once_flag once;
  static MimeTable table;
  // Concurrent first callers wait here until the table is filled.
  std::call_once(once, [] {
    table = MimeTable::builtin();
    for (const char* path :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
      table.addTypesFile(readSmallFile(path));
    }
  });
  return table;
}

// Scans backwards and stops at "/": "a.tar.gz" gives ".gz", "v1.2/readme" gives "".
std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0 && name[i] != '/';) {
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

}  // namespace quippa::http
