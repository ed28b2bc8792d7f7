#include "base/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quippa::log {
namespace {

const auto kWait = std::chrono::seconds(10);

TEST(Log, RecordFormat) {
  std::string out;
  // The microseconds end in 123456, which gives the fraction. The date and hour depend on the
  // local time zone, so the pattern asks only for digits there.
  auto when = Clock::time_point(std::chrono::microseconds(1700000000123456LL));
  const std::regex stamp(R"(\[quippa\]: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.123456 )");

  formatRecord(out, "[quippa]: ", when, "hello");
  EXPECT_TRUE(std::regex_search(out, stamp)) << out;
  EXPECT_TRUE(out.ends_with(" hello\n")) << out;

  formatRecord(out, "[quippa]: ", when, "one newline\n");
  EXPECT_TRUE(out.ends_with(" one newline\n") && !out.ends_with("\n\n")) << out;

  formatRecord(out, "[quippa]: ", when, "");
  EXPECT_TRUE(out.ends_with(".123456 \n")) << out;

  // A line feed is added only where the message lacks one; two at the end stay two.
  formatRecord(out, "[quippa]: ", when, "two\n\n");
  EXPECT_TRUE(out.ends_with(" two\n\n")) << out;
}

TEST(Log, LocalTimeFollowsTz) {
  std::string out;
  auto when = Clock::time_point(std::chrono::seconds(0));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  formatRecord(out, "", when, "x");
  EXPECT_EQ(out, "1970/01/01 00:00:00.000000 x\n");
  // Before the epoch the microseconds still count up within their second.
  formatRecord(out, "", Clock::time_point(std::chrono::microseconds(-1)), "x");
  EXPECT_EQ(out, "1969/12/31 23:59:59.999999 x\n");
}

TEST(JournalStream, Parse) {
  struct Case {
    const char* text;
    std::optional<StreamId> want;
  };
  const Case cases[] = {
      {"8:12345", StreamId{8, 12345}},
      {"0:0", StreamId{0, 0}},
      {"18446744073709551615:1", StreamId{UINT64_MAX, 1}},
      {"18446744073709551616:1", std::nullopt},
      {"8:", std::nullopt},
      {":8", std::nullopt},
      {"8", std::nullopt},
      {"8:12:3", std::nullopt},
      {" 8:12", std::nullopt},
      {"-8:12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStreamId(c.text), c.want) << c.text;
  EXPECT_EQ(journalPrefix(Level::error), "<3>");
  EXPECT_EQ(journalPrefix(Level::warn), "<4>");
  EXPECT_EQ(journalPrefix(Level::info), "<6>");
}

std::vector<std::string> messagesOf(std::string_view taken) {
  std::vector<std::string> out;
  RecordQueue::forEach(taken, [&](const RecordQueue::Entry& e) {
    out.push_back(e.mark
                      ? "<mark>"
                      : std::to_string(static_cast<int>(e.level)) + " " + std::string(e.message));
  });
  return out;
}

// The bound counts queued and in-flight records alike; marks pass it; order is kept.
TEST(RecordQueue, KeepsOrderWithinItsBound) {
  const size_t cost = 10 + RecordQueue::kRecordOverhead;
  RecordQueue q(3 * cost);
  auto when = Clock::time_point(std::chrono::microseconds(1234567));
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.push(Level::info, when, "0123456789"));
  q.pushMark();
  EXPECT_TRUE(q.push(Level::error, when, "abcdefghij"));
  EXPECT_TRUE(q.push(Level::warn, when, "ABCDEFGHIJ"));
  EXPECT_FALSE(q.push(Level::info, when, "x"));  // full
  EXPECT_EQ(q.bytes(), 3 * cost);

  std::string taken;
  EXPECT_EQ(q.take(taken), 1u);
  EXPECT_EQ(messagesOf(taken),
            (std::vector<std::string>{"6 0123456789", "<mark>", "3 abcdefghij", "4 ABCDEFGHIJ"}));
  RecordQueue::forEach(taken, [&](const RecordQueue::Entry& e) {
    if (!e.mark) {
      EXPECT_EQ(e.when, when);
    }
  });
  // Taken but not yet written: still within the bound.
  EXPECT_FALSE(q.push(Level::info, when, "late"));
  q.pushMark();
  EXPECT_FALSE(q.empty());
  q.release();
  EXPECT_TRUE(q.push(Level::info, when, "after"));
  EXPECT_EQ(q.take(taken), 1u);
  EXPECT_EQ(messagesOf(taken), (std::vector<std::string>{"<mark>", "6 after"}));
  q.release();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  // A loss alone is something to take: its count is owed.
  RecordQueue tiny(1);
  EXPECT_FALSE(tiny.push(Level::info, when, ""));
  EXPECT_FALSE(tiny.empty());
}

// A write cut short: the records that did not go out whole are lost, a count record cut off does
// not count as written, and the piece cut part-way is located.
TEST(SettleWrite, CutWrites) {
  using K = Piece::Kind;
  // "\n" [0,1), count [1,21), record [21,41), record [41,61)
  const std::vector<Piece> pieces = {
      {K::lineEnd, 1}, {K::count, 21}, {K::record, 41}, {K::record, 61}};
  struct Case {
    size_t written;
    WriteOutcome want;
  };
  const Case cases[] = {
      {61, {0, true, true, 61}}, {0, {2, false, false, 0}},
      {1, {2, false, true, 1}},  {10, {2, false, true, 1}},  // inside the count: it is owed still
      {21, {2, true, true, 21}}, {30, {2, true, true, 21}},
      {41, {1, true, true, 41}}, {60, {1, true, true, 41}},
  };
  for (const Case& c : cases) {
    WriteOutcome got = settleWrite(pieces, c.written);
    EXPECT_EQ(got.lost, c.want.lost) << c.written;
    EXPECT_EQ(got.countOut, c.want.countOut) << c.written;
    EXPECT_EQ(got.lineEnded, c.want.lineEnded) << c.written;
    EXPECT_EQ(got.cutStart, c.want.cutStart) << c.written;
  }
}

// A scratch log file under /tmp, removed at the end.
struct TempLog {
  std::string path;
  TempLog() {
    char tmpl[] = "/tmp/quippa-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
  }
  ~TempLog() { ::unlink(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Text left after the last line feed gets a marker, so a fragment cannot pass for a whole record:
// "a\nb" gives "a" and "b<no line feed>".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
  return out;
}

const std::regex kStamp(R"(\[q\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");

std::string messageOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, kStamp) || m.position(0) != 0)
    return "<not a record: " + line + ">";
  return m.suffix();
}

// The sum of N over the "N log record(s) lost" records of `text`.
uint64_t countedLost(const std::string& text) {
  uint64_t sum = 0;
  for (const auto& l : lines(text)) {
    std::smatch m;
    std::string msg = messageOf(l);
    if (std::regex_match(msg, m, std::regex(R"((\d+) log records? lost)")))
      sum += std::stoull(m[1]);
  }
  return sum;
}

void submit(Writer& w, std::string_view message) { w.submit(Level::info, Clock::now(), message); }

TEST(Writer, ConcurrentRecordsNeverInterleaveAndKeepTheirOrder) {
  TempLog t;
  int fd = ::open(t.path.c_str(), O_WRONLY | O_APPEND);
  {
    Writer w;
    w.setOutput(fd, "[q]: ");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&w, i] {
        std::string filler(200 + i * 50, static_cast<char>('a' + i));
        for (int r = 0; r < 250; ++r)
          submit(w, fmt::format("thread {} record {} {}", i, r, filler));
      });
    }
    for (auto& th : threads) th.join();
    // 870 KB of records in all: they fit the queue even when the writer gets no CPU meanwhile.
    EXPECT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait));
    EXPECT_EQ(w.lost(), 0u);
  }
  ::close(fd);

  const std::regex line(R"(thread (\d) record (\d+) ([a-h]+))");
  int next[8] = {};
  int count = 0;
  for (const auto& l : lines(t.read())) {
    std::smatch m;
    std::string msg = messageOf(l);
    ASSERT_TRUE(std::regex_match(msg, m, line)) << l.substr(0, 120);
    int i = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[i]++);
    EXPECT_EQ(m[3].str(), std::string(200 + i * 50, static_cast<char>('a' + i)));
    ++count;
  }
  EXPECT_EQ(count, 8 * 250);
}

// Raises the file size limit to `bytes` (SIGXFSZ ignored), or restores it.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    lift();
    ::signal(SIGXFSZ, oldHandler_);
  }
  void set(size_t bytes) {
    rlimit tight = saved_;
    tight.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

// A file that cannot grow (here: the file size limit) takes a record in part: the part is cut off
// again, and once the file grows again the count of lost records comes first. A count record cut
// off with the record after it still owes its number: the counts written add up to the records
// lost.
TEST(Writer, CutRecordsAreTakenBackAndCounted) {
  TempLog t;
  auto [fd, err] = openFile(t.path);
  ASSERT_FALSE(err) << err.text;
  FileSizeLimit limit;
  Writer w;
  w.setOutput(fd, "[q]: ");
  auto drain = [&] { ASSERT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait)); };
  submit(w, "first");
  drain();
  limit.set(t.read().size() + 10);  // room for 10 bytes of the next record
  submit(w, "second, cut after 10 bytes");
  drain();
  EXPECT_EQ(lines(t.read()).size(), 1u) << t.read();
  submit(w, "third, cut inside the count before it");
  drain();
  EXPECT_EQ(lines(t.read()).size(), 1u) << t.read();
  // Room for the count (51 bytes) and part of the record after it: the count stays, the record
  // is cut off again.
  limit.set(t.read().size() + 60);
  submit(w, "fourth, a record longer than the room the count leaves");
  drain();
  limit.lift();
  submit(w, "fifth");
  submit(w, "sixth");
  drain();
  limit.set(t.read().size());
  submit(w, "seventh, not written");
  drain();
  limit.lift();
  submit(w, "eighth");
  drain();
  ::close(fd);

  std::vector<std::string> got;
  for (const auto& l : lines(t.read())) got.push_back(messageOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "2 log records lost", "1 log record lost",
                                           "fifth", "sixth", "1 log record lost", "eighth"}));
  EXPECT_EQ(w.lost(), 4u);
  EXPECT_EQ(countedLost(t.read()), w.lost());
}

// A plain writer (the access log's) writes each line as it is, its prefix aside; a line the file
// cannot take is taken back and only counted, as no count line may enter a file others parse.
TEST(Writer, PlainLinesAsTheyAreAndLossesOnlyCounted) {
  TempLog t;
  auto [fd, err] = openFile(t.path);
  ASSERT_FALSE(err) << err.text;
  FileSizeLimit limit;
  Writer w(Writer::kDefaultBound, Writer::Style::plain);
  w.setOutput(fd, "[q]: ");
  auto drain = [&] { ASSERT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait)); };
  submit(w, "first");
  submit(w, "second\n");
  drain();
  limit.set(t.read().size() + 5);
  submit(w, "third, cut after 5 bytes");
  drain();
  limit.lift();
  submit(w, "fourth");
  drain();
  ::close(fd);
  EXPECT_EQ(t.read(), "first\nsecond\nfourth\n");
  EXPECT_EQ(w.lost(), 1u);
}

// An output nobody reads never holds up the threads that log: records beyond the bound are lost
// and counted, and once the output is read again the count comes out without waiting for another
// record, the records that were kept in order.
TEST(Writer, AStuckOutputCostsRecordsNotTime) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  std::string got;
  uint64_t lost = 0;
  {
    Writer w(16 * 1024);
    w.setOutput(p[1], "[q]: ");
    const std::string filler(100, 'x');
    for (int i = 0; i < 2000; ++i) submit(w, fmt::format("record {} {}", i, filler));
    lost = w.lost();
    EXPECT_GT(lost, 1000u);
    EXPECT_FALSE(w.drainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    // Read until the writer has caught up.
    int fl = ::fcntl(p[0], F_GETFL);
    ::fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    auto readSome = [&] {
      char buf[8192];
      for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    };
    auto catchUp = [&] {
      do {
        readSome();
      } while (!w.drainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)) &&
               std::chrono::steady_clock::now() < deadline);
      readSome();
    };
    catchUp();
    // Writing has resumed: the next record goes out.
    submit(w, fmt::format("record 2000 {}", filler));
    catchUp();
    EXPECT_EQ(w.lost(), lost);
  }
  ::close(p[1]);
  ::close(p[0]);

  // The count comes out first once the output takes writes, before the records that waited.
  int last = -1;
  size_t records = 0;
  for (const std::string& l : lines(got)) {
    std::smatch m;
    std::string msg = messageOf(l);
    if (msg.ends_with(" lost")) continue;
    ASSERT_TRUE(std::regex_match(msg, m, std::regex(R"(record (\d+) x+)"))) << msg;
    EXPECT_GT(std::stoi(m[1]), last);
    last = std::stoi(m[1]);
    ++records;
  }
  EXPECT_EQ(countedLost(got), lost);
  EXPECT_EQ(records + lost, 2001u);
  EXPECT_EQ(last, 2000);
}

// Where nothing can be taken back (a pipe whose reader left), the records are lost and counted,
// and a datagram socket gets one record per message.
TEST(Writer, PipesAndDatagrams) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    Writer w;
    w.setOutput(sv[1], "[q]: ");
    submit(w, "one");
    submit(w, "two\nlines");
    ASSERT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait));
  }
  std::vector<std::string> messages;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    messages.emplace_back(buf, static_cast<size_t>(n));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messageOf(messages[0]), "one\n");
  EXPECT_EQ(messageOf(messages[1]), "two\nlines\n");
  ::close(sv[0]);
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  Writer w;
  w.setOutput(p[1], "[q]: ");
  submit(w, "into a pipe nobody holds");
  ASSERT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(w.lost(), 1u);
  ::close(p[1]);
}

TEST(Writer, ReopenFollowsTheName) {
  TempLog t;
  auto [fd, err] = openFile(t.path);
  ASSERT_FALSE(err) << err.text;
  const std::string moved = t.path + ".1";
  std::vector<std::string> results;
  {
    Writer w;
    w.setOutput(fd, "[q]: ");
    submit(w, "before");
    ASSERT_EQ(::rename(t.path.c_str(), moved.c_str()), 0);
    ::umask(022);
    // Records queued before the reopen land in the old file, after it in the new one.
    w.reopen(t.path, [&](Error e) { results.push_back(e.text); });
    submit(w, "after");
    w.reopen("/nonexistent-dir/q.log", [&](Error e) { results.push_back(e.text); });
    submit(w, "still here");
    ASSERT_TRUE(w.drainUntil(std::chrono::steady_clock::now() + kWait));
  }
  EXPECT_EQ(results, (std::vector<std::string>{
                         "", "open /nonexistent-dir/q.log: no such file or directory"}));
  std::ifstream old(moved);
  std::string oldText(std::istreambuf_iterator<char>(old), {});
  ::unlink(moved.c_str());
  ASSERT_EQ(lines(oldText).size(), 1u);
  EXPECT_EQ(messageOf(lines(oldText).at(0)), "before");
  std::vector<std::string> got;
  for (const auto& l : lines(t.read())) got.push_back(messageOf(l));
  EXPECT_EQ(got, (std::vector<std::string>{"after", "still here"}));
  struct stat st {};
  ASSERT_EQ(::stat(t.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quippa::log
