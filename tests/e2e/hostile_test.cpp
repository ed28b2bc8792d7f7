// Clients that would hold the server: slow or silent sockets, idle keep-alive connections, clients
// that never read; each is cut off after its short time-out here.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kTimeouts = "header_timeout=1\nidle_timeout=1\nbody_timeout=1\nsend_timeout=1\n";
const std::string k408 =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n"
    "408 Request Timeout";

// What the server sends on a connection that got `bytes` and then nothing, and how long it took to
// close it.
struct Ending {
  std::string reply;
  double seconds = 0;
};
Ending leftWaiting(const Server& s, const std::string& bytes) {
  int fd = s.connect();
  auto start = Clock::now();
  sendAll(fd, bytes);
  Ending e;
  e.reply = readAll(fd, 8000);
  e.seconds = secondsSince(start);
  ::close(fd);
  return e;
}

TEST(Timeouts, HeadNotFinishedInTime) {
  Server s(kTimeouts);
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"", ""},                                    // nothing: closed without a word
      {"\r\n", ""},                                // an empty line is no request yet
      {"GET / HT", k408},                          // half a request line
      {"GET / HTTP/1.1\r\nHost: x\r\nAcc", k408},  // half the fields
  };
  for (const Case& c : cases) {
    Ending e = leftWaiting(s, c.sent);
    EXPECT_EQ(e.reply, c.reply) << c.sent;
    EXPECT_GE(e.seconds, 0.9) << c.sent;
    EXPECT_LT(e.seconds, 3.5) << c.sent;
  }
  // Served as ever meanwhile.
  EXPECT_NE(s.exchange("GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 404"),
            std::string::npos);
}

// A kept-alive connection is closed silently once idle for idle_timeout, and a request that starts
// on it gets header_timeout from its first byte.
TEST(Timeouts, IdleKeepAliveClosedSilently) {
  Server s("header_timeout=2\nidle_timeout=1\n");
  int fd = s.connect();
  std::string pending;
  ASSERT_TRUE(sendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(readReply(fd, pending).find("HTTP/1.1 404"), std::string::npos);
  auto start = Clock::now();
  EXPECT_EQ(readAll(fd, 8000), "");
  EXPECT_GE(secondsSince(start), 0.9);
  EXPECT_LT(secondsSince(start), 3);
  ::close(fd);

  fd = s.connect();
  ASSERT_TRUE(sendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(readReply(fd, pending).find("HTTP/1.1 404"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  start = Clock::now();
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(readAll(fd, 8000), k408);
  EXPECT_GE(secondsSince(start), 1.9);
  EXPECT_LT(secondsSince(start), 4);
  ::close(fd);
}

// A body that stalls is dropped without an answer and stores nothing, whether a handler reads it
// or the server discards it after the reply.
TEST(Timeouts, StalledBodyClosedWithoutReply) {
  Server s(kTimeouts);
  const std::string posts[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\npaste=abc",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n9\r\npaste=abc\r\n",
  };
  for (const std::string& post : posts) {
    Ending e = leftWaiting(s, post);
    EXPECT_EQ(e.reply, "") << post;
    EXPECT_LT(e.seconds, 3.5) << post;
  }
  // A body the handler leaves unread (a view) is dropped after the reply, within the same limit.
  Ending e = leftWaiting(s, "GET /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  EXPECT_EQ(e.reply.substr(0, 12), "HTTP/1.1 404");
  EXPECT_LT(e.seconds, 3.5);
  EXPECT_EQ(::system(("test -z \"$(ls -A " + s.dir().path() + "/pastes)\"").c_str()), 0);
}

// A client that stops reading a large reply is disconnected after send_timeout and its reply freed.
TEST(Timeouts, NonReadingClientDisconnected) {
  const std::string big(8 << 20, 'x');
  Server s("static_dir=static\n" + kTimeouts,
           [&](const ScratchDir& d) { d.write("static/big.txt", big); });
  int fd = s.connect();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(sendAll(fd, "GET /static/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string got = readAll(fd, 3000);
  EXPECT_LT(got.size(), big.size());
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  ::close(fd);
}

std::string get(const Server& s, const std::string& path, const std::string& fields = "") {
  return normalizeDate(s.exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
}

std::string textReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nVary: Accept-Encoding\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
         "DATE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A title of thousands of "{{CONTENT}}" would make a page of hundreds of megabytes: it is refused
// small and at once, and logged; a cascade of ordinary size still fills in.
TEST(BoundedPage, PlaceholderPasteAnsweredSmall) {
  const std::string id = "00000000000000aa", small = "00000000000000bb";
  std::string title;
  for (int i = 0; i < 5900; ++i) title += "{{CONTENT}}";
  Server s("", [&](const ScratchDir& d) {
    d.write("tmpl/paste.html", "<h1>{{TITLE}}</h1>{{CONTENT}}{{CONTENT}}");
    d.write("pastes/" + id,
            "# Title: " + title + "\n# Date: d\n# Language: \n" + std::string(65535, 'c'));
    d.write("pastes/" + small, "# Title: {{DATE}}\n# Date: when\n# Language: go\n<x>");
  });
  auto start = Clock::now();
  EXPECT_EQ(get(s, "/" + id),
            textReply("500 Internal Server Error",
                      "Error was page too large\nError recovering paste '" + id + "'\n"));
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_NE(s.log().find("Page of paste '" + id + "' too large: "), std::string::npos) << s.log();
  const std::string block =
      "<pre><code class=\"language-go line-numbers\">\n&lt;x&gt;\n</code></pre>\n";
  std::string page = get(s, "/" + small);
  EXPECT_TRUE(page.ends_with("\r\n\r\n<h1>when</h1>" + block + block)) << page;
}

// Range sets that would amplify the reply get the whole file with 200; short ordered ones keep 206.
TEST(Ranges, ManyPartsAndOverlapsGetTheWholeFile) {
  const std::string file(1 << 20, 'r');
  Server s("static_dir=static\n", [&](const ScratchDir& d) { d.write("static/f.bin", file); });
  std::string many = "bytes=-1";
  for (int i = 1; i < 200000; ++i) many += ",-1";
  std::string overlap = "bytes=0-99";
  for (int i = 1; i < 10000; ++i) overlap += ",0-99";
  std::string hundred = "bytes=0-0";
  for (int i = 1; i < 100; ++i) {
    hundred += ',';
    hundred += std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  struct Case {
    std::string range;
    std::string status;
  } cases[] = {
      {many, "HTTP/1.1 200 OK"},
      {overlap, "HTTP/1.1 200 OK"},
      {"bytes=10-19,0-9", "HTTP/1.1 200 OK"},
      {hundred + ",300-300", "HTTP/1.1 200 OK"},
      {hundred, "HTTP/1.1 206 Partial Content"},
      {"bytes=0-9", "HTTP/1.1 206 Partial Content"},
  };
  for (const Case& c : cases) {
    int fd = s.connect();
    // A head this long goes through the server's larger head limit or not at all: send and read.
    std::string req =
        "GET /static/f.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " + c.range +
        "\r\n\r\n";
    if (req.size() > (1 << 20)) continue;
    sendAll(fd, req);
    std::string got = readAll(fd, 5000);
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.status.size()), c.status) << c.range.substr(0, 40);
    EXPECT_LE(got.size(), file.size() + 1024) << c.range.substr(0, 40);
  }
}

// A FIFO where a paste, the template or a static file should be is answered as unreadable, without
// holding the server.
TEST(NonBlockingOpens, FifosAreUnreadable) {
  Server s("static_dir=static\n", [](const ScratchDir& d) {
    d.mkdir("tmpl");
    d.mkdir("static");
    ASSERT_EQ(::mkfifo((d.path() + "/pastes/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((d.path() + "/static/fifo").c_str(), 0644), 0);
    d.write("pastes/0000000000000001", "# Title: t\n# Date: d\n# Language: \nx");
  });
  for (int i = 0; i < 20; ++i) {  // more than there are loops
    EXPECT_EQ(get(s, "/fifo"),
              textReply("500 Internal Server Error", "open ./pastes/fifo: not a regular file\n"));
  }
  EXPECT_EQ(get(s, "/static/fifo").substr(0, 34), "HTTP/1.1 500 Internal Server Error");
  ASSERT_EQ(::mkfifo((s.dir().path() + "/tmpl/paste.html").c_str(), 0644), 0);
  EXPECT_EQ(
      get(s, "/0000000000000001"),
      textReply(
          "500 Internal Server Error",
          "Error was Error opening template file\nError recovering paste '0000000000000001'\n"));
  EXPECT_EQ(get(s, "/0000000000000001/raw").substr(0, 15), "HTTP/1.1 200 OK");
}

// A file part of a multipart submission is read and dropped: nothing reaches the temporary
// directory, and the paste is stored from the fields.
TEST(Uploads, FilePartsLeaveNothingBehind) {
  namespace fs = std::filesystem;
  std::string tmp = (fs::temp_directory_path() / "quippa-upload-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmp.data()));
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  Server s;
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.bin\"\r\n\r\n" +
      std::string(20 << 20, 'f') +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"paste\"\r\n\r\nhi\r\n--b--\r\n";
  std::string reply = s.exchange(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(reply.find("\r\n\r\nhttp://localhost/"), std::string::npos) << reply.substr(0, 300);
  // The server's own scratch directory lives there too.
  for (const auto& e : fs::directory_iterator(tmp)) EXPECT_EQ(e.path(), fs::path(s.dir().path()));
  fs::remove_all(tmp);
}

// True when the server closed `fd` (end of input or a reset), looking for `ms` at most.
bool closedByServer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// With descriptors short, silent connections are closed longest-waiting first to make room, and a
// new client is served; a body arriving ahead of its pace is left alone, however long it waited.
TEST(ConnectionBudget, SilentConnectionsMakeRoom) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 512) GTEST_SKIP() << "descriptor limit below 512";
  rlimit low{512, 512};  // this test's process alone: ctest runs each test in a process of its own
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Server s;
  int partial = s.connect();
  ASSERT_TRUE(sendAll(partial, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                   std::string(50000, 'p')));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> idle;
  for (int i = 0; i < 470; ++i) {
    int fd = s.connect();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct ages
  }
  std::string reply = get(s, "/robots.txt");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404") << reply;
  // Each event loop keeps its own list, so the one that went is among the longest-waiting of the
  // loop that needed room: one of the oldest batch, not always the very first.
  bool oldestWent = false;
  for (int i = 0; i < 50 && !oldestWent; ++i)
    oldestWent = closedByServer(idle[i], i == 0 ? 2000 : 20);
  EXPECT_TRUE(oldestWent);
  EXPECT_FALSE(closedByServer(idle.back(), 100));  // the newest stays
  EXPECT_FALSE(closedByServer(partial, 100));      // a body at pace is never chosen
  for (int fd : idle) ::close(fd);
  ::close(partial);
}

// The descriptors this process may open raised to `want` (the flood client needs more than the
// server it floods); false when they cannot be.
bool raiseOwnLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  rlimit raised{want, std::max(want, lim.rlim_max)};
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// How long a new client waits for its answer, in milliseconds; -1 for none within `timeoutMs`.
double probe(const Server& s, int timeoutMs) {
  auto start = Clock::now();
  int fd = s.connect();
  if (fd < 0) return -1;
  std::string pending;
  bool answered = sendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
                  readReply(fd, pending, timeoutMs).starts_with("HTTP/1.1 404");
  ::close(fd);
  return answered ? secondsSince(start) * 1000 : -1;
}

// A server held to 1,024 descriptors is flooded with thousands of half-sent requests at once: each
// new client is still answered quickly (the longest-waiting flooder goes to make room), and a
// submission whose body arrives at pace meanwhile is stored, as is one made during the flood.
TEST(ConnectionBudget, HalfSentRequestsDoNotLockClientsOut) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  if (!raiseOwnLimit(8192)) GTEST_SKIP() << "cannot raise this process's descriptor limit to 8192";
  const std::string partialHead = "GET / HTTP/1.1\r\nHost: x\r\nX-A: ";
  const std::string slowPost =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10485760\r\n\r\npaste=";
  struct Flood {
    const char* name;
    int idle, partial, slow;
  } floods[] = {
      {"3000 partial heads", 0, 3000, 0},
      {"3000 slow POSTs", 0, 0, 3000},
      {"1500 idle + 1500 partial heads", 1500, 1500, 0},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    Server s("", {}, -1, {"/usr/bin/prlimit", "--nofile=1024"});
    // A submission in flight: its head and half its body sent before the flood, well ahead of the
    // pace of 1 KiB/s.
    const std::string body = "paste=" + std::string(65536, 'p');
    int post = s.connect();
    ASSERT_GE(post, 0);
    ASSERT_TRUE(
        sendAll(post,
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
    std::vector<int> flood;
    for (int i = 0; i < f.idle + f.partial + f.slow; ++i) {
      int fd = s.connect();
      if (fd < 0) continue;
      flood.push_back(fd);
      if (i >= f.idle)
        sendAll(fd, i < f.idle + f.partial ? partialHead : slowPost);  // shed ones may refuse
    }
    EXPECT_GE(flood.size(), 2000u);
    // The server first works through the connections still queued for it, which a sanitizer build
    // on a busy machine takes seconds for; then the flood stands, and each probe takes a flooder's
    // place. A server that locks clients out answers none before header_timeout (60 s) ends.
    auto settled = Clock::now() + std::chrono::seconds(8);
    bool answered = false;
    while (!answered && Clock::now() < settled) answered = probe(s, 1000) >= 0;
    ASSERT_TRUE(answered) << "no client answered within 8 s of the flood";
    std::vector<double> waits;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      waits.push_back(probe(s, 1000));
    }
    std::string shown;
    for (double w : waits) shown += fmt::format("{:.1f} ", w);
    std::cout << "[ probes   ] " << f.name << " (ms, -1: no answer): " << shown << "\n";
    // A locked-out client gets no answer at all; a busy machine (a sanitized build among other
    // tests) may slow a probe or two, so the bound on time is on the middle one.
    for (double w : waits) EXPECT_GE(w, 0) << shown;
    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 100) << shown;
    // A submission made during the flood is stored, and so is the one in flight once it ends.
    int now = s.connect();
    ASSERT_TRUE(sendAll(now, request("POST", "/", "", "paste=during")));
    std::string pending;
    std::string during = readReply(now, pending, 2000);
    ::close(now);
    EXPECT_TRUE(during.starts_with("HTTP/1.1 200")) << during;
    ASSERT_TRUE(sendAll(post, body.substr(body.size() / 2)));
    std::string stored = readReply(post, pending, 2000);
    EXPECT_TRUE(stored.starts_with("HTTP/1.1 200")) << stored;
    ::close(post);
    for (int fd : flood) ::close(fd);
    size_t pastes = std::distance(std::filesystem::directory_iterator(s.dir().path() + "/pastes"),
                                  std::filesystem::directory_iterator());
    EXPECT_EQ(pastes, 2u);
  }
}

}  // namespace
}  // namespace e2e
