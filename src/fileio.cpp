/*
 * Decides whether file work leaves the event loops, asking statfs about the paste directory only
 * when the mode is automatic.
 */
#include "fileio.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace quippa {

bool isLocalFileSystem(long fsType) {
  // Only the low 32 bits are compared, so a magic above 0x7fffffff still matches after sign
  // extension.
  switch (static_cast<unsigned long>(fsType) & 0xffffffffu) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

bool shouldOffloadFileIo(config::Offload mode, const std::string& pasteDir) {
  if (mode != config::Offload::automatic) return mode == config::Offload::on;
  struct statfs st;
  if (::statfs(pasteDir.c_str(), &st) != 0) return true;
  return !isLocalFileSystem(static_cast<long>(st.f_type));
}

}  // namespace quippa
