#!/usr/bin/env bash
# Prints how many compilers may run at once: one per processor, but no more than the memory
# available holds, at about 0.5 GB per compiler (the peak of the largest files here).
set -euo pipefail
cpus=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
# Inside a container the control group's limit may be lower than the machine's memory.
if [ -r /sys/fs/cgroup/memory.max ] && [ -r /sys/fs/cgroup/memory.current ]; then
  max=$(cat /sys/fs/cgroup/memory.max)
  if [ "$max" != max ]; then
    free_kb=$(( (max - $(cat /sys/fs/cgroup/memory.current)) / 1024 ))
    if [ -z "$avail_kb" ] || [ "$free_kb" -lt "$avail_kb" ]; then avail_kb=$free_kb; fi
  fi
fi
jobs=$cpus
if [ -n "$avail_kb" ]; then
  by_memory=$(( avail_kb / (512 * 1024) ))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
