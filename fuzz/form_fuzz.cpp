// The media-type parser and the URL-encoded decoder on arbitrary bytes. Besides not crashing:
// a parsed media type prints back to text that parses to the same value, and a URL-encoded text is
// rejected exactly when its escapes are malformed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.hpp"

namespace {

std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quippa::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [mt, err] = parseMediaType(in);
  if (!err) {
    std::string again = mt.type;
    for (auto& [k, v] : mt.params) again += "; " + k + "=" + quote(v);
    auto [mt2, err2] = parseMediaType(again);
    if (err2 || mt2.type != mt.type || mt2.params != mt.params) std::abort();
  }

  Form form;
  quippa::Error uerr = parseUrlEncoded(in, form);
  if (bool(uerr) == validEscapes(in)) std::abort();
  return 0;
}
