// Client bytes made safe for the log: a value written into a record can never end the record,
// start a forged one or reach a terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace quippa {

// Appends `value` to `out` with its control bytes escaped: CR as "\r", LF as "\n", every other
// byte below 0x20 but TAB, 0x7F and the UTF-8 C1 controls (C2 80 to C2 9F) as "\xhh" per byte, and
// a backslash as "\\", so the original bytes can be recovered. Every other byte passes unchanged.
void appendLogSafe(std::string& out, std::string_view value);

// The same, as a new text.
std::string logSafe(std::string_view value);

}  // namespace quippa
