// URL-encoded form bodies and query strings, and the media type of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/request.hpp"

namespace quippa::http {

// A parsed media type: the type in lower case ("text/plain", or one token as for a
// Content-Disposition) and its parameters in order, names in lower case, values unquoted.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), or null.
  const std::string* param(std::string_view name) const;
};

// Parses "type[/subtype] *(; name=token-or-quoted-string) [;]". Fails on anything else, and on a
// parameter name given twice.
Result<MediaType> parseMediaType(std::string_view text);

// Submitted form fields: the first value of every name.
struct Form {
  std::unordered_map<std::string, std::string> values;

  // Keeps `value` unless `name` already has one.
  void add(std::string name, std::string value);
  // The field's value, or empty when it is missing.
  std::string_view get(const std::string& name) const;
};

// Decodes URL-encoded pairs (split at "&" and ";", "+" as a blank, "%xx" as a byte) into `form`.
// A malformed escape makes the result an error, while the other pairs are still added.
Error parseUrlEncoded(std::string_view text, Form& form);

// True when every "%" in `text` is followed by two hexadecimal digits.
bool validEscapes(std::string_view text);

// The most body bytes read for a URL-encoded form.
inline constexpr size_t maxUrlEncodedBody = 10 << 20;

// Reads the request body into `body`, at most `limit` + 1 bytes, so that a body longer than
// `limit` shows as one. A failed read comes back as is.
boost::asio::awaitable<Error> readBody(Request& req, size_t limit, std::string& body);

// The URL-encoded decoding of a request: checks the Content-Type (absent or empty reads as
// "application/octet-stream") and the query string's escapes, and for
// "application/x-www-form-urlencoded" reads the body (at most `maxUrlEncodedBody` bytes) into
// `form`. Other types leave the body unread and add no fields. A failed read comes back as is.
boost::asio::awaitable<Error> decodeUrlEncodedForm(Request& req, Form& form);

// Reads what the decoders left of the request body and drops it, at most `limit` bytes, so that a
// body cut short is known before anything is done with the rest: true once the body has ended,
// false with the failed read, or false and no error when more than `limit` bytes were left.
boost::asio::awaitable<Result<bool>> dropRestOfBody(Request& req, uint64_t limit);

}  // namespace quippa::http
