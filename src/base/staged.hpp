// Files that appear whole or not at all: written under a hidden name (or unnamed), synced, then
// linked to their final name only if that name is free.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quippa {

// A new file written whole and flushed to disk before it gets its name, so that no reader and no
// crash ever sees it half-written under that name. Used from one thread at a time.
class StagedFile {
 public:
  // `anonymous`: an unnamed file (O_TMPFILE) where the file system has it, else a hidden temporary
  // name; `hiddenName`: always a hidden temporary name.
  enum class Temp { anonymous, hiddenName };

  explicit StagedFile(Temp temp = Temp::anonymous) : temp_(temp) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Drops a file that was never published, hidden temporary name included.
  ~StagedFile() { discard(); }

  // Writes `data` into a new temporary file in the directory `dirFd` (which must stay open until
  // publish) with permission bits `mode` before the umask, and flushes it with fdatasync.
  // Returns 0, or the errno of the failing step with nothing left behind.
  int stage(int dirFd, std::string_view data, mode_t mode);

  // Gives the staged file the name `name` in its directory, failing with EEXIST when that name
  // exists, then syncs the directory so the name survives a crash. Returns 0, or an errno with the
  // name left as it was; after a failure other than EEXIST the file must be staged again.
  int publish(const std::string& name);

  bool staged() const { return fd_ >= 0; }
  // Closes the staged file and removes its hidden temporary name, if any.
  void discard();

 private:
  int link(const std::string& name);

  Temp temp_;
  int dirFd_ = -1;
  int fd_ = -1;
  std::string hidden_;  // the temporary name in the directory, or empty for an unnamed file
};

}  // namespace quippa
