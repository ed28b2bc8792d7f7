// Pastes on disk: the four fields, storing a new paste under its ID and reading one back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/filestamp.hpp"

namespace quippa {

// The four fields of a paste, byte texts with no encoding check.
struct Paste {
  std::string title;
  std::string date;
  std::string lang;
  std::string content;
};

// `value` as a header line of a paste file holds it: every CR and LF replaced by a blank, so that
// the value cannot end its line and start another.
std::string headerValue(std::string_view value);

// The paste store: writes new pastes, keeping the paste directory open from one paste to the next.
// Safe to use from many threads at once; not copied (it owns its state).
class Store {
 public:
  Store();
  ~Store();

  // Writes a new paste into `destDir` and returns its ID: the first 16-digit window of the SHA-256
  // digest of the fields whose name is free. The title and language are hashed and stored as
  // headerValue gives them, the content byte for byte. The file appears whole and flushed to disk
  // under that name, or not at all. Returns an empty ID and an error when all 48 candidates fail,
  // its `code` the errno of the first free candidate that could not be created (or of the first
  // candidate, when none was free).
  Result<std::string> store(const std::string& title, const std::string& date,
                            const std::string& content, const std::string& destDir,
                            const std::string& lang);

  // Makes every later store stage its files under hidden names, as on a file system without
  // unnamed files, so that tests can take that path on a local disk.
  void stageUnderHiddenNames(bool on);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads the paste file `URI` back into its four fields, or returns empty fields and the open error
// ("open URI: reason", its errno in `code`; a directory gives "read URI: is a directory", anything
// else but a regular file "open URI: not a regular file" with code 0, a failed read "read URI:
// input/output error"). Header lines that are missing or hold no ":" give empty fields, not an
// error. With `stamp`, the stamp of the file read is put there.
Result<Paste> retrieve(const std::string& URI, FileStamp* stamp = nullptr);

// Reads the paste file `URI` whole: the header fields as retrieve gives them and, as `content`, the
// bytes after the third line feed exactly as stored (CR and a missing last line feed kept; empty
// when the file has fewer lines). Errors as retrieve gives them, or "read URI: reason".
Result<Paste> retrieveStored(const std::string& URI, FileStamp* stamp = nullptr);

// The file of the paste with ID `id`: pConf.pasteDir + "/" + id.
std::string pastePath(std::string_view id);

}  // namespace quippa
