// Store throughput against the durability limit.
//
//   store_driver [--mode both|store|bare] [--threads N] [--seconds S] [--rounds R] [--size BYTES]
//                [--dir DIR] [--log FILE] [--bare-logs] [--bare-stat] [--keep]
//
// "store" runs N threads calling store() with distinct pastes of BYTES bytes of content; "bare"
// runs N threads doing only what every durable new file costs: create an unnamed file, write the
// same number of bytes, fdatasync, link it under a fresh name, fsync the directory. "both"
// (the default) alternates R rounds of each, so both see the same machine load, and prints the
// ratio of the medians and the median of the per-round ratios. All rounds write into one fresh
// directory below DIR (default: the current directory, so the disk under test is the one the server
// would use), removed at the end; the log goes to FILE (default: a file beside that directory, as
// the server logs to a file).
// --bare-logs has the bare loop write the same two log records as store() does, and --bare-stat
// has it ask for each name's status first, as store()'s candidate walk does: they tell the shares
// of the logger and of the status query from the rest of the store's cost. --keep leaves the
// directory and its files in place, for a caller that runs the driver between rounds of its own:
// the file system allocates inodes slowly for a while after mass deletions, which would burden
// whatever runs next.
// Defaults: 64 threads, 3 s a round, 3 rounds, 1024 bytes.
//
// The bare loop alone, e.g. as the anchor for an HTTP load test of POST "/":
//   build/release/bench/store_driver --mode bare --threads 64 --seconds 5
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "paste.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "both";
  int threads = 64;
  double seconds = 3;
  int rounds = 3;
  size_t size = 1024;
  std::string dir = ".";
  std::string log;  // empty: a log file beside the directory
  bool bareLogs = false;
  bool bareStat = false;
  bool keep = false;
};

const char kTitle[] = "a benchmark paste";
const char kLang[] = "text";

std::string dateFor(int thread, uint64_t n) {
  return fmt::format("2026-12-20 07:00:00.{:09d} +0000 UTC m=+{}.{:09d}", n % 1000000000, thread,
                     n);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One bare durable creation: the work store() cannot avoid. Returns false on any failure.
bool bareCreate(int dirFd, const std::string& data, const std::string& name,
                const std::string* statPath) {
  struct stat st;
  if (statPath && (::stat(statPath->c_str(), &st) == 0 || errno != ENOENT)) return false;
  int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = quippa::writeAll(fd, data) == 0 && ::fdatasync(fd) == 0 &&
            ::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd).c_str(), dirFd, name.c_str(),
                     AT_SYMLINK_FOLLOW) == 0;
  ::close(fd);
  return ok && ::fsync(dirFd) == 0;
}

// Runs one round of `mode` in `dir` (open as `dirFd`); returns completed creations per second.
double runRound(const Options& o, const std::string& mode, int round, const std::string& dir,
                int dirFd) {
  const std::string content(o.size, 'x');
  quippa::Store pastes;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  double cpuStart = cpuSeconds();
  for (int t = 0; t < o.threads; ++t) {
    workers.emplace_back([&, t] {
      uint64_t mine = 0, bad = 0;
      for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        std::string date = dateFor(t, n);
        bool ok;
        if (mode == "store") {
          ok = !pastes.store(kTitle, date, content, dir, kLang).err;
        } else {
          std::string file = fmt::format("# Title: {}\n# Date: {}\n# Language: {}\n{}", kTitle,
                                         date, kLang, content);
          if (o.bareLogs) quippa::log::info("  `-- hash: {}\n", date);
          std::string name = fmt::format("bare-{}-{}-{}", round, t, n);
          std::string path = dir + "/" + name;
          ok = bareCreate(dirFd, file, name, o.bareStat ? &path : nullptr);
          if (o.bareLogs) quippa::log::info("  `-- saving new paste to : {}", date);
        }
        ok ? ++mine : ++bad;
      }
      done += mine;
      failed += bad;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;

  double rate = static_cast<double>(done) / secs;
  std::printf("%-5s round %d: %d threads, %zu-byte pastes: %.0f creations/s, %.1f us CPU each%s\n",
              mode.c_str(), round, o.threads, o.size, rate, done ? cpu * 1e6 / done : 0.0,
              failed ? fmt::format(" ({} failed)", failed.load()).c_str() : "");
  std::fflush(stdout);
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--bare-logs" || a == "--bare-stat" || a == "--keep") {
      (a == "--bare-logs" ? o.bareLogs : a == "--bare-stat" ? o.bareStat : o.keep) = true;
      continue;
    }
    if (a == "--help" || a == "-h" || !v) {
      std::fprintf(stderr,
                   "usage: %s [--mode both|store|bare] [--threads N] [--seconds S] [--rounds R] "
                   "[--size BYTES] [--dir DIR] [--log FILE] [--bare-logs] [--bare-stat] [--keep]\n",
                   argv[0]);
      return a == "--help" || a == "-h" ? 0 : 2;
    }
    ++i;
    if (a == "--mode") o.mode = v;
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--rounds") o.rounds = std::atoi(v);
    else if (a == "--size") o.size = static_cast<size_t>(std::atoll(v));
    else if (a == "--dir") o.dir = v;
    else if (a == "--log") o.log = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.mode != "both" && o.mode != "store" && o.mode != "bare") {
    std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  if (o.threads < 1 || o.rounds < 1 || o.seconds <= 0) return 2;

  // Both modes share one directory, kept until the end: a new directory per round would land in
  // another block group of the file system, and deleting files between rounds slows the inode
  // allocation of the next, either of which moves the figures more than the code under test does.
  std::string dir = fmt::format("{}/store_driver.{}", o.dir, ::getpid());
  std::error_code ec;
  fs::create_directories(dir, ec);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string logPath = o.log.empty() ? dir + ".log" : o.log;
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (dirFd < 0 || logFd < 0) {
    std::fprintf(stderr, "cannot open %s or %s\n", dir.c_str(), logPath.c_str());
    return 1;
  }
  quippa::log::setOutput(logFd, "[bench]: ");

  std::vector<double> bare, store;
  // The order flips every round: the directory and the file system's inode tables fill as the run
  // goes on, which would otherwise always favour whichever mode comes first.
  for (int r = 0; r < o.rounds; ++r) {
    bool bareFirst = r % 2 == 0;
    if (bareFirst && o.mode != "store") bare.push_back(runRound(o, "bare", r, dir, dirFd));
    if (o.mode != "bare") store.push_back(runRound(o, "store", r, dir, dirFd));
    if (!bareFirst && o.mode != "store") bare.push_back(runRound(o, "bare", r, dir, dirFd));
  }
  quippa::log::setOutput(2, "");
  quippa::log::drain(std::chrono::seconds(5));
  ::close(logFd);
  ::close(dirFd);
  if (!o.keep) {
    fs::remove_all(dir, ec);
    if (o.log.empty()) fs::remove(logPath, ec);
  }

  if (!bare.empty()) std::printf("bare  median: %.0f creations/s\n", median(bare));
  if (!store.empty()) std::printf("store median: %.0f creations/s\n", median(store));
  if (!bare.empty() && !store.empty()) {
    std::vector<double> pairs;
    for (size_t r = 0; r < bare.size(); ++r) pairs.push_back(store[r] / bare[r]);
    std::printf("store/bare: %.2fx (ratio of medians), %.2fx (median of round pairs)\n",
                median(store) / median(bare), median(pairs));
  }
  return 0;
}
