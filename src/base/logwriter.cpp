#include "base/logwriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace quippa::log {

namespace {

// A write gathers records up to this many bytes.
constexpr size_t kMaxWrite = 64 * 1024;
// How long the writer lets records gather after a write: a plain log's lines are read by programs
// in bulk; a stamped log's records are read by people, and may hold one a crash leaves behind.
constexpr auto kGatherPlain = std::chrono::milliseconds(5);
constexpr auto kGatherStamped = std::chrono::milliseconds(1);

// "YYYY/MM/DD HH:MM:SS" of `secs`, local time.
void renderSeconds(std::time_t secs, char (&out)[20]) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to_n(out, sizeof out, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Splits `when` into whole seconds and microseconds, the microseconds never negative.
std::pair<std::time_t, long> split(Clock::time_point when) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  return {secs, frac};
}

void appendBody(std::string& out, std::string_view prefix, const char (&seconds)[20], long frac,
                std::string_view message) {
  out.reserve(out.size() + prefix.size() + 28 + message.size() + 1);
  out.append(prefix);
  out.append(seconds, 19);
  fmt::format_to(std::back_inserter(out), ".{:06d} ", frac);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

}  // namespace

Result<int> openFile(const std::string& path) {
  auto [file, err] = quippa::openFile(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (err) {
    // Standard error or output on a socket (the journal's) cannot be opened by name: the
    // descriptor itself is written to, when it is open.
    int standard = path == "/dev/stderr" ? 2 : path == "/dev/stdout" ? 1 : -1;
    if (err.code == ENXIO && standard >= 0 && ::fcntl(standard, F_GETFD) != -1)
      return {standard, {}};
    return {-1, err};
  }
  return {file.release(), {}};
}

void formatRecord(std::string& out, std::string_view prefix, Clock::time_point when,
                  std::string_view message) {
  auto [secs, frac] = split(when);
  char seconds[20];
  renderSeconds(secs, seconds);
  out.clear();
  appendBody(out, prefix, seconds, frac, message);
}

// One write in the making: its bytes and where each piece ends.
struct Writer::Pending {
  std::string bytes;
  std::vector<Piece> pieces;
  void add(Piece::Kind kind) { pieces.push_back({kind, bytes.size()}); }
  void clear() {
    bytes.clear();
    pieces.clear();
  }
};

Writer::Writer(size_t bound, Style style) : queue_(bound), style_(style) {
  // The environment is read here, on the thread that starts the writer, and never again: the
  // writer's thread may not read it while start-up changes it.
  (void)journalStream();
  startThread();
}

Writer::~Writer() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notifyOne();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    MutexLock writing(writeMu_);
    while (writeOnce()) {
    }
  }
}

bool Writer::startThread() {
  MutexLock lock(startMu_);
  if (started_.load(std::memory_order_relaxed)) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

// Without a thread of its own (none could be started: a process out of threads) the writer writes
// on the thread that logs, as a log without a queue would, and tries for a thread again next time.
// A record logged while writing (a reopen's callback) is left to the write under way, which looks
// again before it lets go.
void Writer::writeHere() {
  if (started_.load(std::memory_order_acquire) || startThread()) return;
  if (!writeMu_.try_lock()) return;
  while (writeOnce()) {
  }
  writeMu_.unlock();
}

void Writer::submit(Level level, Clock::time_point when, std::string_view message) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (!queue_.push(level, when, message)) {
      lostTotal_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++queued_;
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notifyOne();
  if (!started_.load(std::memory_order_acquire)) writeHere();
}

void Writer::queueCommand(Command c) {
  {
    MutexLock lock(mu_);
    queue_.pushMark();
    commands_.push_back(std::move(c));
    ++queued_;
    idle_ = false;
  }
  wake_.notifyOne();
  if (!started_.load(std::memory_order_acquire)) writeHere();
}

void Writer::setOutput(int fd, std::string prefix) {
  queueCommand([this, fd, prefix = std::move(prefix)] {
    adopt(fd);
    prefix_ = prefix;
  });
}

void Writer::reopen(std::string path, std::function<void(Error)> done) {
  queueCommand([this, path = std::move(path), done = std::move(done)] {
    auto [fd, err] = openFile(path);
    if (!err) {
      int old = fd_;
      adopt(fd);
      if (old > 2 && old != fd) ::close(old);
    }
    if (done) done(err);
  });
}

bool Writer::drainUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  const uint64_t target = queued_;
  while (written_ < target) {
    if (!drained_.waitUntil(mu_, deadline)) return written_ >= target;
  }
  return true;
}

void Writer::adopt(int fd) {
  fd_ = fd;
  openLine_ = false;
  journal_ = isJournal(fd);
  // On a datagram socket every write is a message of its own: one record each.
  int type = 0;
  socklen_t len = sizeof type;
  struct stat st {};
  joinable_ = !(::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
                ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type != SOCK_STREAM);
}

void Writer::run() {
  // A reader that went away is a failed write, not a signal that ends the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stop_) {
        idle_ = true;
        wake_.wait(mu_);
      }
      idle_ = false;
      if (queue_.empty()) return;  // stopping, with nothing left
    }
    {
      MutexLock writing(writeMu_);
      writeOnce();
    }
    // A busy server logs a record per request: the thread lets records gather a moment, not marked
    // idle, so that the threads that log do not wake it for each one.
    {
      MutexLock lock(mu_);
      if (!stop_)
        wake_.waitUntil(mu_, std::chrono::steady_clock::now() +
                                 (style_ == Style::plain ? kGatherPlain : kGatherStamped));
    }
  }
}

bool Writer::writeOnce() {
  std::string& taken = taken_;
  std::vector<Command> commands;
  uint64_t lostInQueue = 0;
  uint64_t upTo = 0;
  {
    MutexLock lock(mu_);
    if (queue_.empty()) return false;
    lostInQueue = queue_.take(taken);
    commands.swap(commands_);
    upTo = queued_;
  }
  unreported_ += lostInQueue;
  process(taken, commands, lostInQueue > 0);
  {
    MutexLock lock(mu_);
    queue_.release();
    written_ = upTo;
  }
  drained_.notifyAll();
  return true;
}

void Writer::process(std::string_view taken, std::vector<Command>& commands, bool countDue) {
  Pending p;
  size_t nextCommand = 0;
  bool wrote = false;
  RecordQueue::forEach(taken, [&](const RecordQueue::Entry& e) {
    if (e.mark) {
      flush(p);
      commands[nextCommand++]();
      return;
    }
    if (p.bytes.empty()) begin(p);
    appendRecord(p.bytes, e.level, e.when, e.message);
    p.add(Piece::Kind::record);
    wrote = true;
    if (!joinable_ || p.bytes.size() >= kMaxWrite) flush(p);
  });
  // Records were lost in the queue while the output was stuck: say so now it takes writes again,
  // not only before the next record.
  if (countDue && !wrote && p.bytes.empty()) begin(p);
  flush(p);
}

// Starts a write with what the output still owes: the line feed that ends a cut record, then the
// count of records lost.
void Writer::begin(Pending& p) {
  if (openLine_) {
    p.bytes.push_back('\n');
    p.add(Piece::Kind::lineEnd);
  }
  // A plain output is another program's to parse: its losses are only counted.
  if (style_ == Style::plain) unreported_ = 0;
  if (unreported_ > 0) {
    appendRecord(p.bytes, Level::warn, Clock::now(),
                 fmt::format("{} log record{} lost", unreported_, unreported_ == 1 ? "" : "s"));
    p.add(Piece::Kind::count);
    if (!joinable_) flush(p);
  }
}

void Writer::flush(Pending& p) {
  if (p.bytes.empty()) return;
  size_t written = writeOut(p.bytes);
  WriteOutcome o = settleWrite(p.pieces, written);
  // The count is taken back only by a count record that went out whole: one cut off again still
  // owes its number.
  if (o.countOut) unreported_ = 0;
  if (o.lineEnded) openLine_ = false;
  if (o.lost > 0) {
    unreported_ += o.lost;
    lostTotal_.fetch_add(o.lost, std::memory_order_relaxed);
  }
  if (o.cutStart < written && !takeBack(written - o.cutStart))
    openLine_ = p.bytes[written - 1] != '\n';
  p.clear();
}

void Writer::appendRecord(std::string& out, Level level, Clock::time_point when,
                          std::string_view message) {
  if (style_ == Style::plain) {
    out.append(message);
    if (message.empty() || message.back() != '\n') out.push_back('\n');
    return;
  }
  auto [secs, frac] = split(when);
  if (secs != stampSecs_) {
    // localtime_r takes a process-wide lock: a second's stamp is rendered once.
    renderSeconds(secs, stampText_);
    stampSecs_ = secs;
  }
  if (journal_) out.append(journalPrefix(level));
  appendBody(out, prefix_, stampText_, frac, message);
}

// Writes as much of `data` as the output takes, retrying short writes and waiting out a full
// non-blocking output; the bytes written.
size_t Writer::writeOut(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  return done;
}

// Cuts the last `written` bytes off the output, where a record was left unfinished. The writer is
// the file's only writer, so they are exactly that record's; false when the output is not a file
// that ends where it was written.
bool Writer::takeBack(size_t written) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end != st.st_size || end < static_cast<off_t>(written)) return false;
  off_t start = end - static_cast<off_t>(written);
  return ::ftruncate(fd_, start) == 0 && ::lseek(fd_, start, SEEK_SET) == start;
}

}  // namespace quippa::log
