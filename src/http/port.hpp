// The port of a listen address, read from its text as the configuration gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quippa::http {

// The TCP port `text` names: decimal digits only (leading zeros allowed), 0 to 65535. Anything
// else, the empty text included, names no port.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace quippa::http
