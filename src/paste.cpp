#include "paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/staged.hpp"
#include "config.hpp"

namespace quippa {

namespace {

// Candidate IDs are the 16-digit windows of the digest at offsets 0 to 47; the window at 48, the
// digest's last 16 digits, is never tried.
constexpr size_t kIdLength = 16;
constexpr size_t kCandidates = 48;

// Title and language: the text between the first and the second ":", or empty without a ":".
std::string secondPiece(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return std::string(trim(rest.substr(0, rest.find(':')), " "));
}

// Date: everything after the first ":", or empty without a ":".
std::string afterFirstColon(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  return std::string(trim(line.substr(first + 1), " "));
}

// One candidate: stage the contents unless an earlier candidate already did, then publish them
// under `pasteName`. Returns true when the paste is on disk under that name.
bool createPaste(UniqueFd& dir, StagedFile& file, const std::string& pasteDir,
                 const std::string& pasteName, std::string_view contents) {
  if (dir.get() < 0) {
    dir.reset(::open(pasteDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
  }
  if (!file.staged() && file.stage(dir.get(), contents, 0644) != 0) return false;
  return file.publish(pasteName) == 0;
}

}  // namespace

std::string headerValue(std::string_view value) {
  std::string s(value);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

Result<std::string> store(const std::string& rawTitle, const std::string& date,
                          const std::string& content, const std::string& destDir,
                          const std::string& rawLang) {
  const std::string title = headerValue(rawTitle);
  const std::string lang = headerValue(rawLang);
  std::string pasteHash = sha256Hex({title, date, lang, content});
  log::printf("  `-- hash: {}\n", pasteHash);
  std::string pasteDir = destDir + "/";

  std::string contents;
  contents.reserve(34 + title.size() + date.size() + lang.size() + content.size());
  contents.append("# Title: ").append(title);
  contents.append("\n# Date: ").append(date);
  contents.append("\n# Language: ").append(lang);
  contents.append("\n").append(content);

  // The file is written and flushed once, into a temporary file, and then offered to each free
  // candidate name in turn; a candidate that fails leaves nothing behind.
  UniqueFd dir;
  StagedFile file;
  for (size_t i = 0; i < kCandidates; ++i) {
    std::string pasteName = pasteHash.substr(i, kIdLength);
    std::string path = pasteDir + pasteName;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (createPaste(dir, file, pasteDir, pasteName, contents)) {
      log::printf("  `-- saving new paste to : {}", path);
      return {std::move(pasteName), {}};
    }
    log::printf("Cannot create the paste: {}!\n", path);
  }
  return {{}, Error{"cannot store the paste...sorry"}};
}

namespace {

// Opens the paste file `URI` for reading; only a regular file is a paste.
Result<UniqueFd> openPaste(const std::string& URI) {
  // Non-blocking, so that a FIFO or a device placed under a paste's name cannot hold the open.
  auto [fCont, err] = openFile(URI, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (err) return {{}, std::move(err)};
  struct stat st;
  if (::fstat(fCont.get(), &st) != 0) return {{}, osError("stat", URI, errno)};
  // A directory opens but cannot be read: say so rather than show an empty paste.
  if (S_ISDIR(st.st_mode)) return {{}, osError("read", URI, EISDIR)};
  if (!S_ISREG(st.st_mode)) return {{}, Error{"open " + URI + ": not a regular file"}};
  return {std::move(fCont), {}};
}

}  // namespace

Result<Paste> retrieve(const std::string& URI) {
  auto [fCont, err] = openPaste(URI);
  if (err) return {{}, std::move(err)};

  Paste p;
  // Paste files are regular files, whole from the moment they appear under their name.
  LineReader reader(fCont.get(), true);
  std::string line;
  // A read that fails (the reader keeps no errno; on a regular file that is an I/O error) gives no
  // paste rather than the part read before it.
  auto readFailed = [&URI] { return osError("read", URI, EIO); };
  if (!reader.next(line)) {
    if (reader.failed()) return {{}, readFailed()};
    return {std::move(p), {}};
  }
  p.title = secondPiece(line);
  if (reader.next(line)) {
    p.date = afterFirstColon(line);
    if (reader.next(line)) {
      p.lang = secondPiece(line);
      reader.appendRest(p.content);
    }
  }
  if (reader.failed()) return {{}, readFailed()};
  return {std::move(p), {}};
}

Result<Paste> retrieveStored(const std::string& URI) {
  auto [f, err] = openPaste(URI);
  if (err) return {{}, std::move(err)};
  std::string all;
  size_t len = 0;
  if (int e = readAll(f.get(), all, len, true)) return {{}, osError("read", URI, e)};
  all.resize(len);

  // Header lines end at a line feed, with one CR before it dropped, as the line reader reads them.
  Paste p;
  std::string* fields[] = {&p.title, &p.date, &p.lang};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = all.find('\n', pos);
    std::string_view line = std::string_view(all).substr(pos, end == std::string::npos ? end : end - pos);
    if (line.ends_with('\r') && end != std::string::npos) line.remove_suffix(1);
    *fields[i] = i == 1 ? afterFirstColon(line) : secondPiece(line);
    if (end == std::string::npos) return {std::move(p), {}};
    pos = end + 1;
  }
  all.erase(0, pos);
  p.content = std::move(all);
  return {std::move(p), {}};
}

std::string pastePath(std::string_view id) {
  std::string path;
  path.reserve(pConf.pasteDir.size() + 1 + id.size());
  return path.append(pConf.pasteDir).append("/").append(id);
}

}  // namespace quippa
