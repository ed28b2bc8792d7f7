// What the kernel says of this process, for the standard process_* metrics.
#pragma once

#include <cstdint>

namespace quippa {

struct ProcStats {
  double startTimeSeconds = 0;  // since the Unix epoch
  double cpuSeconds = 0;        // user and system time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;  // the soft limit
};

// Reads them from /proc/self (which ProcSubset=pid leaves) and the process's limits; a figure that
// cannot be read is 0.
ProcStats readProcStats();

}  // namespace quippa
