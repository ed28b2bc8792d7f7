// HTML text escaping on any bytes: the escaped text holds none of the five special bytes raw, each
// "&" starts one of the five entities, reading the entities back gives the input, and the
// block-wise escaper agrees with the portable one, both appending to what the output already held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/html_escape.hpp"
#include "html_unescape.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quippa;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string fast = htmlEscape(in);
  check(fast.find_first_of("<>\"'") == std::string::npos);
  std::string back;
  check(quippa::fuzz::htmlUnescape(fast, back) && back == in);

  // Both escapers append: the bytes already there stay, and the rest is the same text.
  const std::string_view before = "x&<";
  std::string a(before), b(before);
  htmlEscapeTo(a, in);
  htmlEscapePortableTo(b, in);
  check(a == b && a.starts_with(before) && std::string_view(a).substr(before.size()) == fast);
  return 0;
}
