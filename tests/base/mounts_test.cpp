#include "base/mounts.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace quippa {
namespace {

TEST(MountType, FoundByDeviceNumber) {
  const std::string table =
      "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "30 22 0:26 / /proc rw,nosuid - proc proc rw\n"
      "41 22 0:52 / /srv/pastes rw,relatime shared:20 master:3 - fuse.glusterfs node1:/pastes "
      "rw,user_id=0\n"
      "bad line\n"
      "42 22 0:53 / /no/dash rw\n"
      "43 22 0:54 / /last rw - tmpfs tmpfs rw";  // no final line break
  struct Case {
    dev_t dev;
    const char* type;
  } cases[] = {{makedev(254, 1), "ext4"}, {makedev(0, 52), "fuse.glusterfs"},
               {makedev(0, 54), "tmpfs"}, {makedev(0, 53), ""},
               {makedev(0, 5), ""},       {makedev(25, 41), ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(mountType(table, c.dev), c.type) << major(c.dev) << ":" << minor(c.dev);
  }
  EXPECT_EQ(mountType("", makedev(254, 1)), "");
}

TEST(MountType, OfADevice) {
  // Not "/": a root on a file system with subvolumes reports a device of its own to stat.
  struct stat st;
  ASSERT_EQ(::stat("/proc/self", &st), 0);
  EXPECT_EQ(mountTypeOf(st.st_dev), "proc");
  EXPECT_EQ(mountTypeOf(makedev(4095, 4095)), "");
}

}  // namespace
}  // namespace quippa
