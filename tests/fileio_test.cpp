#include "fileio.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

namespace quippa {
namespace {

TEST(FileIo, LocalFileSystems) {
  for (long t : {long{EXT4_SUPER_MAGIC}, long{XFS_SUPER_MAGIC}, long{BTRFS_SUPER_MAGIC},
                 long{F2FS_SUPER_MAGIC}, long{TMPFS_MAGIC}, long{OVERLAYFS_SUPER_MAGIC}}) {
    EXPECT_TRUE(isLocalFileSystem(t)) << std::hex << t;
  }
  // FUSE (GlusterFS, sshfs), NFS, SMB, CephFS; f_type may come sign-extended from a 32-bit word.
  for (long t : {long{FUSE_SUPER_MAGIC}, long{NFS_SUPER_MAGIC}, long{SMB2_SUPER_MAGIC}, 0x00c36400L,
                 0L, static_cast<long>(static_cast<int>(0xF2F52011u))}) {
    EXPECT_FALSE(isLocalFileSystem(t)) << std::hex << t;
  }
  EXPECT_TRUE(isLocalFileSystem(static_cast<long>(static_cast<int>(BTRFS_SUPER_MAGIC))));
}

TEST(FileIo, TheKeyOverridesTheFileSystem) {
  EXPECT_TRUE(shouldOffloadFileIo(config::Offload::on, "/"));
  EXPECT_FALSE(shouldOffloadFileIo(config::Offload::off, "/no/such/directory"));
  // /proc is neither of the local kinds; a directory that cannot be told counts as not local.
  EXPECT_TRUE(shouldOffloadFileIo(config::Offload::automatic, "/proc"));
  EXPECT_TRUE(shouldOffloadFileIo(config::Offload::automatic, "/no/such/directory"));
  struct statfs st;
  if (::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC) {
    EXPECT_FALSE(shouldOffloadFileIo(config::Offload::automatic, "/dev/shm"));
  }
}

}  // namespace
}  // namespace quippa
