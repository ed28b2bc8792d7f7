// Where the views' file work should run: on the event loops when the paste directory is on a local
// disk, on a small pool of the views' own when it is not, so that a slow volume delays only the
// views waiting for it.
#pragma once

#include <string>

#include "config.hpp"

namespace quippa {

// Whether a file system of the statfs type `fsType` is local: ext2/3/4, xfs, btrfs, f2fs, tmpfs or
// overlay.
bool isLocalFileSystem(long fsType);

// Whether file work should leave the event loops under `mode`: "auto" decides from the file system
// holding `pasteDir`, and one that cannot be told counts as not local.
bool shouldOffloadFileIo(config::Offload mode, const std::string& pasteDir);

}  // namespace quippa
