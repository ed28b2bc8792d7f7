#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quippa {

// The code block: "<pre><code class=\"language-" lang-or-"text" " line-numbers\">\n" content
// "</code></pre>\n".
std::string formatRaw(std::string_view content, std::string_view lang);
// The same, appended to `out`.
void formatRawTo(std::string& out, std::string_view content, std::string_view lang);

// The page for already-escaped fields: the bare page when `raw`, else `templDir` + "/paste.html"
// read afresh with its placeholders filled. Fails only with "Error opening template file".
Result<std::string> preparePastePage(std::string_view title, std::string_view date,
                                     std::string_view lang, std::string_view content,
                                     const std::string& templDir, bool raw);

// How the content reaches the page: as given, or HTML-escaped on its way in, which spares a
// caller holding the unescaped text a copy of the escaped one.
enum class ContentForm { asGiven, escape };

// preparePastePage appending to `out`, which is left as it was on failure.
Error appendPastePage(std::string& out, std::string_view title, std::string_view date,
                      std::string_view lang, std::string_view content,
                      const std::string& templDir, bool raw,
                      ContentForm form = ContentForm::asGiven);

}  // namespace quippa
