// What the mount table says of a file system: its type, found by the device number that stat gives
// every file on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quippa {

// The type ("ext4", "fuse.glusterfs", ...) of the mount of device `dev` in the table `mountinfo`
// (the text of /proc/self/mountinfo), or empty when no line names that device.
std::string mountType(std::string_view mountinfo, dev_t dev);

// The type of the file system of device `dev` (a stat's st_dev), from this process's mount table;
// empty when it cannot be told.
std::string mountTypeOf(dev_t dev);

}  // namespace quippa
