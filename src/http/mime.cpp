#include "http/mime.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>

namespace quippa::http {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasCharset(std::string_view type) {
  for (size_t semi = type.find(';'); semi != std::string_view::npos; semi = type.find(';', semi + 1)) {
    std::string_view p = type.substr(semi + 1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (p.size() >= 8 && ::strncasecmp(p.data(), "charset=", 8) == 0) return true;
  }
  return false;
}

// The whole of a small system file, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

MimeTable MimeTable::builtin() {
  MimeTable t;
  static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},               {".js", "application/javascript"},
      {".wasm", "application/wasm"},        {".pdf", "application/pdf"},
      {".png", "image/png"},                {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (auto [ext, type] : kBuiltin) t.add(ext, type);
  return t;
}

void MimeTable::add(std::string_view ext, std::string_view type) {
  std::string value(type);
  if (type.starts_with("text/") && !hasCharset(type)) value += "; charset=utf-8";
  lower_.insert_or_assign(lowered(ext), value);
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
      if (end == 0) break;
      std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      if (field.front() == '#') break;
      if (type.empty()) {
        // A type needs a "/" between two non-empty names; anything else skips the line.
        size_t slash = field.find('/');
        if (slash == 0 || slash == std::string_view::npos || slash + 1 == field.size()) break;
        type = field;
        continue;
      }
      ext.assign(".").append(field);
      add(ext, type);
    }
  }
}

std::string_view MimeTable::find(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  bool upper = false;
  for (char c : ext) upper |= c >= 'A' && c <= 'Z';
  auto it = upper ? lower_.find(lowered(ext)) : lower_.find(ext);
  return it != lower_.end() ? std::string_view(it->second) : std::string_view();
}

const MimeTable& systemMimeTable() {
  static std::once_flag once;
  static MimeTable table;
  std::call_once(once, [] {
    table = MimeTable::builtin();
    for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
      table.addTypesFile(readSmallFile(path));
    }
  });
  return table;
}

std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0 && name[i] != '/';) {
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

}  // namespace quippa::http
