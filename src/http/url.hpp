// URL pieces for the HTTP layer: percent-decoding, lexical path cleaning and path escaping.
#pragma once

#include <string>
#include <string_view>

namespace quippa::http {

// Resolves "%" + two hexadecimal digits (either case) into `out`; "+" stays "+". False when a "%"
// is not followed by two hexadecimal digits.
bool percentDecode(std::string_view in, std::string& out);

// Lexical path cleaning: "" becomes "/", a leading "/" is added, repeated "/" become one, "."
// segments go, ".." removes itself and the segment before it (at the root it just goes), and a
// trailing "/" is kept unless the result is "/".
std::string cleanPath(std::string_view path);

// True when `path` is already what cleanPath would return.
bool isCleanPath(std::string_view path);

// Standard percent-encoding of a path: letters, digits and "-._~$&+,/:;=@" stay, every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string escapePath(std::string_view path);
void escapePathTo(std::string& out, std::string_view path);

}  // namespace quippa::http
