// Files that appear whole or not at all: written under a hidden name (or unnamed), synced, then
// linked to their final name only if that name is free.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quippa {

// Whether the file system of the directory `dirFd` refuses unnamed files (O_TMPFILE), so that a
// StagedFile there falls back to hidden temporary names. Creates nothing that outlives the call.
bool refusesUnnamedFiles(int dirFd);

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

  // Writes `data` into a new temporary file for the directory `dirFd` (which must stay open until
  // publish) with permission bits `mode` before the umask, and flushes it with fdatasync.
  // A hidden temporary name goes into the directory `stagingFd` when one is given: a directory of
  // the same file system, so that creating and removing temporary names leaves `dirFd` free for
  // others meanwhile. Where creating the file there fails, it goes into `dirFd` after all.
  // Returns 0, or the errno of the failing step with nothing left behind.
  int stage(int dirFd, std::string_view data, mode_t mode, int stagingFd = -1);

  // Gives the staged file the name `name` in its directory, failing with EEXIST when that name
  // exists, then, when `syncDir`, syncs the directory so the name survives a crash (pass false only
  // where syncing a directory is known to do nothing). Returns 0, or an errno with the name left as
  // it was; after a failure other than EEXIST the file must be staged again.
  int publish(const std::string& name, bool syncDir = true);

  bool staged() const { return fd_ >= 0; }
  // Whether the last stage was given a staging directory and could not use it.
  bool leftStaging() const { return leftStaging_; }
  // Closes the staged file and removes its hidden temporary name, if any.
  void discard();

 private:
  int link(const std::string& name);

  Temp temp_;
  int dirFd_ = -1;
  int tempDirFd_ = -1;  // where the hidden temporary name is: dirFd_ or the staging directory
  int fd_ = -1;
  bool leftStaging_ = false;
  std::string hidden_;  // the temporary name in the directory, or empty for an unnamed file
};

}  // namespace quippa
