#include "jsonpost.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quippa {

namespace {

namespace json = boost::json;
using json::error_code;

constexpr std::array<std::string_view, 4> kFields = {"title", "lang", "paste", "show"};

// Follows the parse and takes the four fields from the top level; the parser itself checks the
// syntax and the UTF-8 of every string, kept or not.
struct FieldReader {
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  enum class Kind { object, other, string, boolean };

  http::Form* form = nullptr;
  int depth = 0;
  bool topIsObject = false;
  std::string key;  // the top-level member whose name or value is being read
  std::string value;
  bool keeping = false;  // the string being read is a field's value
  std::array<bool, kFields.size()> seen{};
  std::string typeError;  // the first member of the wrong type

  // A value of `kind` begins at the current depth: true when it is the first value of a field
  // (kept when it is a string), and the type checked.
  bool begin(Kind kind) {
    keeping = false;
    if (depth == 0) {
      topIsObject = kind == Kind::object;
      return false;
    }
    if (depth != 1 || !topIsObject) return false;
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (key != kFields[i] || seen[i]) continue;
      seen[i] = true;
      keeping = kind == Kind::string;
      bool fits = keeping || (kind == Kind::boolean && key == "show");
      if (!fits && typeError.empty()) typeError = fmt::format("field {} must be a string", key);
      return true;
    }
    return false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    begin(Kind::other);
    ++depth;
    return true;
  }
  bool on_array_end(size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(error_code&) {
    begin(Kind::object);
    ++depth;
    return true;
  }
  bool on_object_end(size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(json::string_view s, size_t n, error_code&) {
    if (n == s.size()) (void)begin(Kind::string);  // the first part
    if (keeping) value.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t n, error_code&) {
    if (n == s.size()) (void)begin(Kind::string);
    if (keeping) {
      value.append(s.data(), s.size());
      form->add(key, std::move(value));
      keeping = false;
    }
    value.clear();
    return true;
  }
  bool on_key_part(json::string_view s, size_t n, error_code&) {
    if (n == s.size()) key.clear();
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t n, error_code&) {
    if (n == s.size()) key.clear();
    key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, error_code&) { return scalar(Kind::other); }
  bool on_uint64(uint64_t, json::string_view, error_code&) { return scalar(Kind::other); }
  bool on_double(double, json::string_view, error_code&) { return scalar(Kind::other); }
  bool on_bool(bool b, error_code&) {
    if (begin(Kind::boolean) && b && key == "show") form->add("show", "1");
    return true;
  }
  bool on_null(error_code&) { return scalar(Kind::other); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  bool scalar(Kind kind) {
    (void)begin(kind);
    return true;
  }
};

}  // namespace

Error parseJsonPost(std::string_view body, http::Form& form) {
  http::Form fields;
  json::basic_parser<FieldReader> parser(json::parse_options{});
  parser.handler().form = &fields;
  error_code ec;
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops after one whole value: anything behind it is malformed too.
  if (ec || used != body.size()) return Error{fmt::format("invalid JSON at offset {}", used)};
  FieldReader& r = parser.handler();
  if (!r.topIsObject) return Error{"the JSON body must be an object"};
  if (!r.typeError.empty()) return Error{r.typeError};
  for (auto& [name, value] : fields.values) form.add(name, value);
  return {};
}

http::Reply jsonLinks(std::string_view id, std::string_view link) {
  json::object o;
  o["id"] = id;
  o["url"] = link;
  o["raw"] = std::string(link) + "/raw";
  o["text"] = std::string(link) + "/text";
  http::Reply r;
  r.set("Content-Type", "application/json");
  r.body = json::serialize(o) + "\n";
  return r;
}

http::Reply jsonError(unsigned status, std::string_view text) {
  json::object o;
  o["error"] = text;
  http::Reply r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = json::serialize(o) + "\n";
  return r;
}

}  // namespace quippa
