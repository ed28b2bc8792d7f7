// The paste page: the template filled with a paste's fields, the bare page, and the code block
// both show the content in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/filestamp.hpp"
#include "paste.hpp"
#include "views/view.hpp"

namespace quippa {

// Reads the whole template file `path` into `out` and, when given, the open file's stamp into
// `stamp`; false when it cannot be opened, is not a regular file or cannot be read. The open does
// not wait (a FIFO would hold it until a writer came).
bool readTemplate(const std::string& path, FileBytes& out, FileStamp* stamp = nullptr);

// The code block: "<pre><code class=\"language-" lang-or-"text" " line-numbers\">\n" content
// "</code></pre>\n".
std::string formatRaw(std::string_view content, std::string_view lang);
// The same, appended to `out`.
void formatRawTo(std::string& out, std::string_view content, std::string_view lang);

// The most bytes a paste page may take whose paste file and template take `inputBytes` together.
uint64_t pageLimit(uint64_t inputBytes);

// The page of paste `p`, its fields HTML-escaped here: `templ`, the text of a paste.html, with its
// placeholders filled, appended to `out`. Fails with "page too large" (the size it would have
// reached in `tooLarge`) before building a page past pageLimit; `out` is then left as it was.
Error appendPastePage(std::string& out, const Paste& p, std::string_view templ,
                      uint64_t* tooLarge = nullptr);

// The bare page of `content`, HTML-escaped here, appended to `out`; it needs no template.
void appendBarePage(std::string& out, std::string_view content);

// Whether the page of `view` is made with the template.
constexpr bool usesTemplate(View view) { return view == View::page; }

// The page of `view` of paste `p`, appended to `out`: for View::page `templ` filled as
// appendPastePage fills it (failing as it fails), for View::raw the bare page. The text view has no
// page: "no page for the text view".
Error buildPage(std::string& out, View view, const Paste& p, std::string_view templ,
                uint64_t* tooLarge);

// The page for already-escaped fields, for tests and benchmarks: the bare page when `raw`, else
// `templDir` + "/paste.html" read and filled as appendPastePage fills it (and limited likewise,
// counting the fields as the paste file); "Error opening template file" when it cannot be read.
Result<std::string> preparePastePage(std::string_view title, std::string_view date,
                                     std::string_view lang, std::string_view content,
                                     const std::string& templDir, bool raw);

}  // namespace quippa
