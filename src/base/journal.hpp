// Records' priorities, and whether a descriptor is the journal's stream: systemd names the stream
// it gives as standard error in $JOURNAL_STREAM ("DEV:INO"), and a line written there may begin
// with its priority ("<3>").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quippa::log {

// A record's priority, valued as syslog's: failures, warnings, the rest.
enum class Level : uint8_t { error = 3, warn = 4, info = 6 };

// The device and inode of a stream.
struct StreamId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const StreamId&) const = default;
};

// Parses "DEV:INO", two decimal numbers; nothing when `text` is anything else.
std::optional<StreamId> parseStreamId(std::string_view text);

// The journal's stream: $JOURNAL_STREAM when it names descriptor 2 as it was at the first call
// (made at start-up), else nothing. Read once.
std::optional<StreamId> journalStream();

// Whether `fd` is the journal's stream.
bool isJournal(int fd);

// The line prefix that gives a record `level` in the journal: "<3>", "<4>" or "<6>".
std::string_view journalPrefix(Level level);

}  // namespace quippa::log
