// The JSON view's texts: a paste's stored fields as one JSON object, and its failure answers.
#pragma once

#include <string>
#include <string_view>

#include "paste.hpp"

namespace quippa {

// Appends `s` to `out` as a JSON string: quotes, backslashes and control bytes escaped, every
// byte sequence that is not UTF-8 as U+FFFD (each maximal invalid part once). Returns whether any
// was replaced.
bool appendJsonString(std::string& out, std::string_view s);

// `s` with every byte sequence that is not UTF-8 as U+FFFD, as appendJsonString replaces them.
std::string validUtf8(std::string_view s);

// {"id":…,"title":…,"date":…,"lang":…,"text":…}: the text exact as stored when it is UTF-8, else
// with U+FFFD in it and "text_base64" beside it holding the stored bytes.
std::string pasteJson(std::string_view id, const Paste& p);

// {"error":…} with `text`.
std::string jsonError(std::string_view text);

}  // namespace quippa
