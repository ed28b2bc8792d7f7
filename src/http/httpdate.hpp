// HTTP dates: the fixed form written in replies and the three forms read in requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quippa::http {

// `t` (seconds since the Unix epoch) in UTC in the fixed HTTP date form,
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(int64_t t);

// Reads an HTTP date in any of its three forms: the fixed form above, the obsolete form
// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 69-99 are 19xx, 00-68 are 20xx) and the
// asctime form "Sun Nov  6 08:49:37 1994". Names are matched in their exact letter case, the zone
// must be "GMT", and fields out of range (30 February, 24:00) make the date unreadable: nullopt.
std::optional<int64_t> parseHttpDate(std::string_view s);

}  // namespace quippa::http
