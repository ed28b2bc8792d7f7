// The views' validators under standard HTTP: a strong entity tag and a modification time taken from
// the stamps of the files a view is made from, the answers to the conditions a request sets on
// them, and the caching a view allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/filestamp.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "views/view.hpp"

namespace quippa {

struct Validators {
  std::string etag;          // "<hex>", quotes included
  int64_t lastModified = 0;  // seconds since the epoch: the newer of the files' times
};

// The strong entity tag of `view` made from the paste file stamped `paste` and, for the page, the
// template stamped `templ` (null for the other views): their device, inode, size and modification
// time to the nanosecond, hashed, as "<16 hex digits>" in double quotes. A variant of one body
// (another coding) adds its own suffix before the closing quote.
std::string entityTag(View view, const FileStamp& paste, const FileStamp* templ);

// The tag and the newer file time of such a view.
Validators validatorsOf(View view, const FileStamp& paste, const FileStamp* templ);

// Whether `req` (GET or HEAD) is answered 304 for a view validated by `v`: an "If-None-Match"
// naming its tag (weakly compared) or "*"; without one, an "If-Modified-Since" not older than its
// time.
bool notModified(const http::Request& req, const Validators& v);

// Whether the "If-Range" of `req`, if any, lets its "Range" apply: none, the tag itself (strongly
// compared) or exactly the view's time.
bool rangeApplies(const http::Request& req, const Validators& v);

// Adds "ETag", "Last-Modified" and "Cache-Control" ("public, max-age=N", or "no-cache" for a
// `maxAge` of 0) to the successful view answer `r`, or makes it the 304 carrying only those when
// `req` holds a condition it meets. True when it became the 304.
bool validate(http::Reply& r, const http::Request& req, const Validators& v, uint32_t maxAge);

}  // namespace quippa
