// Taking a paste down, for the operator's quippa-takedown: its file in the paste directory, and the
// answers for its URLs that the reverse proxy's cache keeps. The server itself never deletes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quippa {

// Whether `id` is a paste ID as the store makes them: 16 lower-case hexadecimal digits.
bool isPasteId(std::string_view id);

// Removes the paste `id` from the directory `pasteDir`: only a regular file of that name, looked at
// without following a link, and only for an ID that isPasteId accepts. A link, directory or other
// file of that name is refused and left as it is.
Error removePaste(const std::string& pasteDir, std::string_view id);

// Whether the cache key `key` names one of the paste's URLs: /ID, /ID/raw, /ID/text or /ID/json,
// after any scheme and host, whatever its query, and however its path is escaped or has repeated
// slashes and "." segments (the proxy keeps each such variant under another name).
bool cacheKeyNamesPaste(std::string_view key, std::string_view id);

// What a purge of the proxy's cache did: the entries it removed (their paths and keys), or the
// error that stopped it.
struct CachePurge {
  struct Entry {
    std::string path;
    std::string key;
  };
  std::vector<Entry> removed;
  Error err;
};

// Removes the entries of nginx's cache directory `cacheDir` whose "KEY:" line names one of the
// paste's URLs (cacheKeyNamesPaste), down to a few levels, never following a link.
CachePurge purgeCache(const std::string& cacheDir, std::string_view id);

}  // namespace quippa
