/*
 * Tells whether a descriptor is the journal's stream by comparing its device and inode with the
 * pair in $JOURNAL_STREAM. The pair counts only if standard error matches it at the first lookup.
 * That answer is then kept, even if descriptor 2 is redirected later.
 */
#include "base/journal.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace quippa::log {

namespace {

std::optional<StreamId> idOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StreamId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap: after 1844674407370955161 a 5 still
    // fits, a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::optional<StreamId> parseStreamId(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  StreamId id;
  if (!parseNumber(text.substr(0, colon), id.dev) || !parseNumber(text.substr(colon + 1), id.ino)) {
    return std::nullopt;
  }
  return id;
}

std::optional<StreamId> journalStream() {
  static const std::optional<StreamId> stream = []() -> std::optional<StreamId> {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env) return std::nullopt;
    std::optional<StreamId> named = parseStreamId(env);
    if (!named || idOf(2) != named) return std::nullopt;
    return named;
  }();
  return stream;
}

bool isJournal(int fd) {
  std::optional<StreamId> journal = journalStream();
  // The first test matters: without it, no journal and a failed fstat would compare as two equal
  // empty values.
  return journal && idOf(fd) == journal;
}

std::string_view journalPrefix(Level level) {
  switch (level) {
    case Level::error: return "<3>";
    case Level::warn: return "<4>";
    case Level::info: break;
  }
  return "<6>";
}

}  // namespace quippa::log
