// HTML text escaping for pages and listings: the five bytes that could open markup or end an
// attribute become entities, every other byte passes through.
#pragma once

#include <string>
#include <string_view>

namespace quippa {

// HTML text escaping: "&", "<", ">", "\"" and "'" as "&amp;", "&lt;", "&gt;", "&#34;", "&#39;".
std::string htmlEscape(std::string_view s);
// The same, appended to `out`; picks the fastest kernel this processor runs.
void htmlEscapeTo(std::string& out, std::string_view s);
// htmlEscapeTo as processors without AVX2 run it.
void htmlEscapePortableTo(std::string& out, std::string_view s);

}  // namespace quippa
