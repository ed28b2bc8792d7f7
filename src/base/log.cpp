#include "base/log.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/fd.hpp"

namespace quippa::log {

namespace {

// The logger's lock. A record's write takes a microsecond or two, far less than putting a thread
// to sleep and waking it again, so a thread that finds the lock taken spins a little before it
// sleeps on a futex. 0: free, 1: taken, 2: taken and someone may be asleep on it.
// Measured: bench/view_bench.sh (every view writes a log record)
class RecordLock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      int free = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      relax();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) futex(FUTEX_WAIT_PRIVATE, 2);
  }

  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  static constexpr int kSpins = 256;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void futex(int op, int val) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, val, nullptr, nullptr, 0);
  }

  std::atomic<int> state_{0};
};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

RecordLock mu;
int outFd = 2;
std::string outPrefix;
uint64_t lost = 0;      // records dropped since the last one written
std::atomic<uint64_t> lostTotal{0};  // records dropped since the start, for the metrics
bool openLine = false;  // the output ends in a cut record that could not be taken back
std::string recordBuf;  // a record on its way out
std::time_t cachedSecs = -1;
char cached[20];

// localtime_r takes a process-wide lock; a second's stamp is rendered once and reused. Under `mu`.
void stampSeconds(std::time_t secs, char (&out)[20]) {
  if (secs != cachedSecs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecs = secs;
  }
  std::copy(std::begin(cached), std::end(cached), out);
}

void appendRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message);

// Writes as much of `data` as the output takes, retrying short writes; returns the bytes written.
size_t writeOut(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(outFd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Cuts the last `written` bytes off the output, where a record was left unfinished. The logger is
// the file's only writer, so they are exactly that record's; false when the output is not a file
// that ends where it was written.
bool takeBack(size_t written) {
  struct stat st{};
  if (::fstat(outFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t end = ::lseek(outFd, 0, SEEK_CUR);
  if (end != st.st_size || end < static_cast<off_t>(written)) return false;
  off_t start = end - static_cast<off_t>(written);
  return ::ftruncate(outFd, start) == 0 && ::lseek(outFd, start, SEEK_SET) == start;
}

}  // namespace

void setOutput(int fd, std::string prefix) {
  std::lock_guard lock(mu);
  outFd = fd;
  outPrefix = std::move(prefix);
  openLine = false;
}

Result<int> openFile(const std::string& path) {
  auto [file, err] = quippa::openFile(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (err) {
    // Standard error or output on a socket (the journal's) cannot be opened by name: the
    // descriptor itself is written to, when it is open.
    int standard = path == "/dev/stderr" ? 2 : path == "/dev/stdout" ? 1 : -1;
    if (err.code == ENXIO && standard >= 0 && ::fcntl(standard, F_GETFD) != -1) return {standard, {}};
    return {-1, err};
  }
  return {file.release(), {}};
}

Error reopen(const std::string& path) {
  auto [fd, err] = openFile(path);
  if (err) return err;
  int old;
  {
    std::lock_guard lock(mu);
    old = outFd;
    outFd = fd;
    openLine = false;
  }
  if (old > 2) ::close(old);
  return {};
}

uint64_t recordsLost() { return lostTotal.load(std::memory_order_relaxed); }

void formatRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message) {
  std::lock_guard lock(mu);
  out.clear();
  appendRecord(out, prefix, when, message);
}

namespace {

void appendRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  char stamp[20];
  stampSeconds(secs, stamp);
  out.reserve(out.size() + prefix.size() + 28 + message.size() + 1);
  out.append(prefix);
  out.append(stamp, 19);
  fmt::format_to(std::back_inserter(out), ".{:06d} ", frac);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

}  // namespace

void record(Clock::time_point when, std::string_view message) {
  std::lock_guard lock(mu);
  std::string& buf = recordBuf;
  // What the output still owes goes out in the same write: the line feed that ends a cut record,
  // then the count of records lost.
  buf.clear();
  if (openLine) buf.push_back('\n');
  if (lost > 0) appendRecord(buf, outPrefix, when, fmt::format("{} log record{} lost", lost, lost == 1 ? "" : "s"));
  const size_t owed = buf.size();
  appendRecord(buf, outPrefix, when, message);

  size_t written = writeOut(buf);
  if (written == buf.size()) {
    lost = 0;
    openLine = false;
    return;
  }
  if (written >= owed && owed > 0) {
    lost = 0;  // the count is out, though the record is not
    openLine = false;
  }
  ++lost;
  lostTotal.fetch_add(1, std::memory_order_relaxed);
  if (written == 0 || takeBack(written)) return;
  openLine = buf[written - 1] != '\n';
}

}  // namespace quippa::log
