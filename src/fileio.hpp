// Where the views' file work runs: on the event loops when the paste directory is on a local disk,
// on a small pool of its own when it is not, so that a slow volume delays only the views waiting
// for it.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"

namespace quippa {

// Whether a file system of the statfs type `fsType` is local: ext2/3/4, xfs, btrfs, f2fs, tmpfs or
// overlay.
bool isLocalFileSystem(long fsType);

// Whether file work should leave the event loops under `mode`: "auto" decides from the file system
// holding `pasteDir`, and one that cannot be told counts as not local.
bool shouldOffloadFileIo(config::Offload mode, const std::string& pasteDir);

// Set once at start, before the server listens; off until then.
void setOffloadFileIo(bool on);
bool offloadingFileIo();

// Runs `work` on the file pool when offloading, else right here. The caller resumes on its own
// executor either way; what `work` throws is thrown here.
boost::asio::awaitable<void> runFileWork(const std::function<void()>& work);

}  // namespace quippa
