// Content types by file name extension, from the built-in table and the system's type lists.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quippa::http {

// Content types by file name extension (with its dot: ".css"). Looked up exactly, then in lower
// case.
class MimeTable {
 public:
  // The built-in table: .css .gif .htm .html .jpg .js .wasm .pdf .png .svg .xml.
  static MimeTable builtin();

  // Sets the type of `ext`; a "text/" type without a charset gets "; charset=utf-8".
  void add(std::string_view ext, std::string_view type);
  // Applies a type list in the system's format: per line a type and its extensions (without the
  // dot), separated by blanks; "#" starts a comment. Later entries override earlier ones.
  void addTypesFile(std::string_view text);
  // The type of `ext`, or "" when unknown.
  std::string_view find(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  Map exact_;
  Map lower_;  // keyed by the lower-case extension
};

// The process-wide table: the built-in one extended and overridden from "/etc/mime.types",
// "/etc/apache2/mime.types" and "/etc/apache/mime.types", read once at the first call, under a
// lock.
const MimeTable& systemMimeTable();

// The extension of the last path segment of `name`: from its last "." on, or "" without one.
std::string_view extensionOf(std::string_view name);

}  // namespace quippa::http
