// Submissions and answers in JSON: a post's object read as the form's fields, and the answers to
// clients that speak JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/form.hpp"
#include "http/reply.hpp"

namespace quippa {

// Reads `body` as one JSON object into `form`: its string members "title", "lang", "paste" and
// "show" ("show" also true, which reads as "1", or false), the first of duplicates counting, others
// ignored. Fails with "invalid JSON at offset N" for malformed JSON or invalid UTF-8 (N the byte
// where the parser stopped), "the JSON body must be an object", or "field NAME must be a string".
Error parseJsonPost(std::string_view body, http::Form& form);

// The answer naming a new paste at `link`: {"id","url","raw","text"}, as application/json.
http::Reply jsonLinks(std::string_view id, std::string_view link);

// A failure in JSON: `status` and {"error": text}, as application/json with nosniff.
http::Reply jsonError(unsigned status, std::string_view text);

}  // namespace quippa
