// SHA-256 digests as 64 lower-case hexadecimal digits.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quippa {

// The SHA-256 digest of `pieces` joined with nothing between them, as 64 lower-case hexadecimal
// digits.
std::string sha256Hex(std::initializer_list<std::string_view> pieces);

}  // namespace quippa
