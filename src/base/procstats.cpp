/*
 * Takes a fresh snapshot of the process's start time, CPU time, memory and descriptor figures on
 * each call, from /proc and system calls. Each source is read on its own, so one that fails leaves
 * just its own figures at 0 while the rest still fill in.
 */
#include "base/procstats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quippa {

namespace {

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's start, in clock ticks after boot: field 22 of /proc/self/stat, counted after the
// command name's closing parenthesis (a name may hold blanks and parentheses).
bool startTicks(unsigned long long& ticks) {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  // After ")": state (3), then fields 4 to 21 before starttime (22).
  ++p;
  // Each round skips blanks, then one field, so after 19 rounds p stands just before field 22.
  // Text that ends early leaves p on the terminator, and sscanf then finds no number.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  return std::sscanf(p, " %llu", &ticks) == 1;
}

}  // namespace

ProcStats readProcStats() {
  ProcStats s;
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  unsigned long long ticks = 0;
  timespec now{}, sinceBoot{};
  if (tick > 0 && startTicks(ticks) && ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0) {
    // Wall clock less time since boot gives the boot instant, and the ticks add the delay after
    // it. With now 10000, boot 4000 s ago and 5000 ticks at 100 a second: 6000 + 50 = 6050.
    s.startTimeSeconds =
        seconds(now) - seconds(sinceBoot) + static_cast<double>(ticks) / static_cast<double>(tick);
  }
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    s.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2 && page > 0) {
      // statm counts pages: 300 pages of 4096 bytes make 1228800.
      s.virtualBytes = size * static_cast<unsigned long long>(page);
      s.residentBytes = resident * static_cast<unsigned long long>(page);
    }
    std::fclose(f);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    uint64_t count = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
    s.openFds = count > 0 ? count - 1 : 0;  // less the directory's own descriptor
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = lim.rlim_cur;
  return s;
}

}  // namespace quippa
