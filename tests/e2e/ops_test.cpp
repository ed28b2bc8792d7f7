// The health check and the metrics.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The two templates the health check opens: with either one gone it answers 503, so a test that
// expects 200 from it needs both.
void withSite(const ScratchDir& d) {
  d.write("tmpl/index.html", "<html>front</html>\n");
  d.write("tmpl/paste.html", "<html>{{.Title}}</html>\n");
}

// The 503 reply that names what is wrong, with the date already masked so that it compares with
// normalizeDate's result. The 12 added to the length is the 11 bytes of "not ready: " and the
// newline at the end: "stat ./pastes: not a directory" has 30 bytes, which makes Content-Length
// 42.
std::string notReady(std::string_view text) {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: DATE\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n"
      "not ready: {}\n",
      text.size() + 12, text);
}

// Takes away one thing the server needs at a time and puts it back before the next, so that the
// reason in a 503 can come from that one change alone. The server keeps running throughout, so a
// state remembered from an earlier check would show up as a wrong answer.
TEST(Healthy, ReadyWhilePasteDirAndTemplatesAre) {
  Server s("", withSite);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "Date: DATE\r\nContent-Length: 3\r\nConnection: close\r\n\r\n";
  // Read after the start, so that the start's own records are part of both sides of the
  // comparison.
  const std::string logBefore = s.log();
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))), ok + "ok\n");
  // The head of a HEAD reply is the GET's, down to Content-Length: 3 for the "ok" and newline that
  // are not sent.
  EXPECT_EQ(normalizeDate(s.exchange(request("HEAD", "/-/healthy"))), ok);
  EXPECT_TRUE(s.exchange(request("POST", "/-/healthy")).starts_with("HTTP/1.1 405 "));

  const std::string dir = s.dir().path();
  fs::rename(dir + "/pastes", dir + "/away");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))),
            notReady("stat ./pastes: no such file or directory"));
  // A plain file under the directory's name: stat succeeds now, so the complaint has to come from
  // looking at the file's type.
  s.dir().write("pastes", "a file");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))),
            notReady("stat ./pastes: not a directory"));
  // The file has to go first, since a directory cannot be renamed onto a plain file and fs::rename
  // would throw.
  fs::remove(dir + "/pastes");
  fs::rename(dir + "/away", dir + "/pastes");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))), ok + "ok\n");
  // Root passes the permission check whatever the mode says, so this part would fail for it. Mode
  // 0500 still lets the directory be listed and entered; what is missing is the right to write.
  // The mode goes back to 0700 afterwards because a paste is stored there below.
  if (::geteuid() != 0) {
    ::chmod((dir + "/pastes").c_str(), 0500);
    EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))),
              notReady("access ./pastes: permission denied"));
    ::chmod((dir + "/pastes").c_str(), 0700);
  }

  EXPECT_EQ(s.log(), logBefore);  // nothing logged

  // Each template is opened afresh, though the views may keep paste.html.
  std::string id = bodyOf(s.exchange(request("POST", "/", "", "paste=x"))).substr(17, 16);
  // This view makes the server read paste.html, so that a copy may be held in memory by the time
  // the file is moved away.
  ASSERT_TRUE(s.exchange(request("GET", "/" + id)).starts_with("HTTP/1.1 200 OK\r\n"));
  // A new starting point, as the post has added records to the log since the first one.
  const std::string logAfterView = s.log();
  fs::rename(dir + "/tmpl/paste.html", dir + "/tmpl/kept.html");
  // A HEAD gets this reply's head with the full Content-Length but no body, so the expected text
  // is cut after the blank line; the 4 keeps the "\r\n\r\n" itself.
  const std::string missing = notReady("open ./tmpl/paste.html: no such file or directory");
  EXPECT_EQ(normalizeDate(s.exchange(request("HEAD", "/-/healthy"))),
            missing.substr(0, missing.find("\r\n\r\n") + 4));
  // A directory can be opened for reading, so a successful open is not enough: the check has to
  // look at what it has opened.
  fs::create_directory(dir + "/tmpl/paste.html");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))),
            notReady("open ./tmpl/paste.html: not a regular file"));
  // paste.html is put back before index.html is moved, so that the next 503 has one template to
  // name.
  fs::remove(dir + "/tmpl/paste.html");
  fs::rename(dir + "/tmpl/kept.html", dir + "/tmpl/paste.html");
  fs::rename(dir + "/tmpl/index.html", dir + "/tmpl/front.html");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))),
            notReady("open ./tmpl/index.html: no such file or directory"));
  fs::rename(dir + "/tmpl/front.html", dir + "/tmpl/index.html");
  EXPECT_EQ(normalizeDate(s.exchange(request("GET", "/-/healthy"))), ok + "ok\n");

  EXPECT_EQ(s.log(), logAfterView);
}

// Switched off, the path is unknown to the server: a POST gets 404 too, where the next test gets
// 405 with metrics=true.
TEST(Metrics, NotFoundUnlessSwitchedOn) {
  Server s("", withSite);
  for (auto method : {"GET", "HEAD", "POST"}) {
    std::string got = s.exchange(request(method, "/-/metrics"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << method << got;
    // The loop variable is a const char*, so == needs the string_view to compare the text and not
    // the pointers. A HEAD reply has no body to compare.
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(bodyOf(got), "404 page not found\n");
    }
  }
}

// Sends a known set of requests and compares the scrape with exact counts, so a request added here
// changes the table further down. The time-outs are set to one second so that the four connections
// left hanging end soon, one for each of the four reasons.
TEST(Metrics, CountsAreScrapedInTheTextFormat) {
  Server s(
      "metrics=true\nidle_timeout=1\nheader_timeout=1\nbody_timeout=1\nsend_timeout=1\nstatic_dir="
      "static\n",
      [](const ScratchDir& d) {
        withSite(d);
        // The file has to exist before resize_file can set its size.
        d.write("static/big.bin", "");
        // Far more than the sockets' buffers hold, and no room taken on the disk.
        fs::resize_file(d.path() + "/static/big.bin", 256 << 20);
      });
  EXPECT_TRUE(s.exchange(request("POST", "/-/metrics")).starts_with("HTTP/1.1 405 "));
  std::string id = bodyOf(s.exchange(request("POST", "/", "", "paste=x"))).substr(17, 16);
  ASSERT_EQ(id.size(), 16u);
  ASSERT_TRUE(s.exchange(request("GET", "/" + id)).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(s.exchange(request("GET", "/" + id + "/raw")).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(s.exchange(request("GET", "/0000000000000000")).starts_with("HTTP/1.1 404 "));
  // A kept-alive connection left idle, a head left unfinished and a body left unfinished, each
  // closed by its time-out.
  int idle = s.connect();
  // A whole HTTP/1.1 request without "Connection: close", so the connection stays open after its
  // reply and then sits idle.
  sendAll(idle, "GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n");
  int slow = s.connect();
  // The blank line that would end the head is not sent.
  sendAll(slow, "GET / HTTP/1.1\r\n");
  int unread = s.connect();
  // The reply is not read, so the socket buffers fill and the server's sending comes to a halt.
  sendAll(unread, "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  int body = s.connect();
  // Promises 100 bytes and sends the 6 of "paste=". Besides the body time-out, this is the one
  // submission counted as "cut".
  sendAll(body,
          "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 100\r\n\r\npaste=");
  std::string pending;
  // The reply to the idle connection is taken first, so that readAll below finds nothing but the
  // close. An unfinished head is answered with 408 before the close, an unfinished body with
  // nothing.
  EXPECT_TRUE(readReply(idle, pending).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(readAll(slow, 3000).starts_with("HTTP/1.1 408 "));
  EXPECT_EQ(readAll(idle, 3000), "");
  EXPECT_EQ(readAll(body, 3000), "");
  // The unread reply goes on until it has made no progress for a second.
  waitFor([&] { return dechunk(s.exchange(request("GET", "/-/metrics"))); },
          [](const std::string& t) {
            return sampleOf("\n" + t,
                            R"(quippa_connections_closed_total{reason="send_timeout"})") == 1;
          });
  for (int fd : {idle, slow, body, unread}) ::close(fd);

  // The connections closed above may leave the server's count a moment after the client sees them
  // go.
  std::string reply = waitFor([&] { return s.exchange(request("GET", "/-/metrics")); },
                              [](const std::string& r) {
                                // The scrape's own connection is open while the text is written,
                                // so the count comes down to 1 and not to 0.
                                return sampleOf("\n" + dechunk(r), "quippa_connections_open") == 1;
                              });
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // Text handed to sampleOf gets a newline in front, so that the first line follows one like the
  // others. It is taken off again for promtool.
  std::string text = "\n" + dechunk(reply);
  // Each value follows from the requests above. The page, the raw text and the page that was not
  // found are three views, none served from the cache, hence 3 misses and 0 hits. The -1 is for a
  // series that has to be absent, as a counter does not go below 0.
  struct Want {
    std::string series;
    long long value;
  } wants[] = {
      {"quippa_pastes_stored_total", 1},
      {"quippa_store_failures_total", 0},
      {R"(quippa_store_errors_total{reason="ENOSPC"})", 0},
      {R"(quippa_store_errors_total{reason="other"})", 0},
      {R"(quippa_views_total{view="page",status="200"})", 1},
      {R"(quippa_views_total{view="raw",status="200"})", 1},
      {R"(quippa_views_total{view="page",status="404"})", 1},
      {R"(quippa_views_total{view="text",status="200"})", 0},
      {R"(quippa_views_total{view="raw",status="404"})", 0},
      {R"(quippa_views_total{view="page",status="403"})", -1},
      {R"(quippa_submissions_total{outcome="stored"})", 1},
      {R"(quippa_submissions_total{outcome="store_failed"})", 0},
      {R"(quippa_submissions_total{outcome="cut"})", 1},
      {"quippa_connections_open", 1},  // the scrape's own
      {R"(quippa_connections_closed_total{reason="idle_timeout"})", 1},
      {R"(quippa_connections_closed_total{reason="header_timeout"})", 1},
      {R"(quippa_connections_closed_total{reason="body_timeout"})", 1},
      {R"(quippa_connections_closed_total{reason="send_timeout"})", 1},
      {R"(quippa_connections_closed_total{reason="shed"})", 0},
      {"quippa_view_cache_misses_total", 3},
      {"quippa_view_cache_hits_total", 0},
      {"quippa_log_records_lost_total", 0},
      {fmt::format("quippa_build_info{{version=\"{}\"}}", QUIPPA_VERSION), 1},
  };
  for (auto& w : wants) EXPECT_EQ(sampleOf(text, w.series), w.value) << w.series << "\n" << text;
  // The size depends on the run; a missing series would give -1 and fail here.
  EXPECT_GE(sampleOf(text, "quippa_view_cache_bytes"), 0);
  // The process figures differ from run to run, so they are held to bounds and to one another:
  // open descriptors stay within the limit, and resident memory is a part of the virtual.
  EXPECT_GE(sampleOf(text, "process_open_fds"), 5);
  EXPECT_GE(sampleOf(text, "process_max_fds"), sampleOf(text, "process_open_fds"));
  EXPECT_GT(sampleOf(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sampleOf(text, "process_virtual_memory_bytes"),
            sampleOf(text, "process_resident_memory_bytes"));
  const long long now = static_cast<long long>(::time(nullptr));
  // Seconds since the epoch, within a minute of now. A start time counted from the machine's boot
  // would be far off.
  EXPECT_NEAR(static_cast<double>(sampleOf(text, "process_start_time_seconds")),
              static_cast<double>(now), 60.0);
  EXPECT_EQ(text.find("quippa_views_total_"), std::string::npos);

  // An optional last step: where the tool is not installed the test ends here, with the checks
  // above already made.
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) {
    fmt::print("promtool not found: the format check is skipped\n");
    return;
  }
  std::string file = s.dir().path() + "/scrape.txt";
  s.dir().write("scrape.txt", text.substr(1));
  // 2>&1 puts complaints written to standard error into the pipe as well, so that `out` holds them
  // and can be required to be empty.
  std::string cmd = fmt::format("{} check metrics < {} 2>&1", promtool, file);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the wait status, which is 0 when the command exited with 0. The output was read
  // to its end before this, so the tool cannot be stuck on a full pipe.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "");
}

// Every series whose labels are known in advance is there from the first scrape, at 0, so that a
// rate over a restart sees the first event of each.
TEST(Metrics, FirstScrapeWritesEveryKnownSeriesAtZero) {
  Server s("metrics=true\n");
  // This has to be the server's first request, since one sent earlier would raise a count. The
  // scrape does not spoil its own zeros: an answer is counted after its last byte, when this text
  // is already written.
  std::string text = "\n" + dechunk(s.exchange(request("GET", "/-/metrics")));
  std::vector<std::string> series;
  for (std::string view : {"page", "raw", "text"}) {
    for (std::string status : {"200", "404", "500"}) {
      series.push_back(
          fmt::format("quippa_views_total{{view=\"{}\",status=\"{}\"}}", view, status));
    }
  }
  for (std::string r : {"header_timeout", "idle_timeout", "body_timeout", "send_timeout", "shed"}) {
    series.push_back(fmt::format("quippa_connections_closed_total{{reason=\"{}\"}}", r));
  }
  for (std::string r : {"ENOSPC", "EROFS", "EACCES", "EDQUOT", "EIO", "ENOENT", "other"}) {
    series.push_back(fmt::format("quippa_store_errors_total{{reason=\"{}\"}}", r));
  }
  for (std::string o :
       {"stored", "front_page", "rejected", "store_failed", "rate_limited", "cut"}) {
    series.push_back(fmt::format("quippa_submissions_total{{outcome=\"{}\"}}", o));
  }
  // For each of the 8 routes, 7 of the buckets, the count and the bytes: 72 series. With the 27
  // above and the one below, 100 are looked up.
  for (std::string r : {"page", "raw", "text", "json", "post", "front", "static", "other"}) {
    for (std::string le : {"0.0001", "0.001", "0.01", "0.1", "1", "10", "+Inf"}) {
      series.push_back(
          fmt::format("quippa_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}}", r, le));
    }
    series.push_back(fmt::format("quippa_request_duration_seconds_count{{route=\"{}\"}}", r));
    series.push_back(fmt::format("quippa_response_bytes_total{{route=\"{}\"}}", r));
  }
  series.push_back("quippa_access_log_lines_lost_total");
  // Zero tells a series that is written from one that is absent, for which sampleOf gives -1.
  for (const std::string& one : series) EXPECT_EQ(sampleOf(text, one), 0) << one << "\n" << text;
}

// Every answer is counted once in its route's histogram, after its last byte went out: each count
// equals the requests sent that route's way, the buckets grow up to it, and the body bytes are
// those the client got.
TEST(Metrics, RequestDurationsCountEveryAnswerByRoute) {
  Server s("metrics=true\nstatic_dir=static\n", [](const ScratchDir& d) {
    withSite(d);
    d.write("static/app.css", std::string(5000, 'c'));
  });
  struct Counted {
    long long count = 0;
    long long body = 0;  // the body bytes the client got
  };
  // Every route starts with an entry at zero, so the routes that get no request are compared as
  // well. No request here goes to "json", which covers the empty histogram.
  std::map<std::string, Counted> want = {{"page", {}},   {"raw", {}},  {"text", {}},
                                         {"json", {}},   {"post", {}}, {"front", {}},
                                         {"static", {}}, {"other", {}}};
  // Sends a request and adds its answer to `want`, so that the expected figures come from what the
  // client received. A route missing from the map makes at() throw.
  auto send = [&](const std::string& route, const std::string& bytes) {
    std::string reply = s.exchange(bytes);  // read to the close: the answer was counted before it
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << bytes;
    want.at(route).count += 1;
    want.at(route).body += static_cast<long long>(dechunk(reply).size());
    return reply;
  };
  // Sent through `send` like the rest, so it counts too: "post" ends at 7, this one and two in
  // each of the three rounds.
  std::string id = bodyOf(send("post", request("POST", "/", "", "paste=x"))).substr(17, 16);
  ASSERT_EQ(id.size(), 16u);
  const std::pair<std::string, std::string> sent[] = {
      {"page", request("GET", "/" + id)},
      {"page", request("GET", "/0000000000000000")},
      {"raw", request("GET", "/" + id + "/raw")},
      {"text", request("GET", "/" + id + "/text")},
      {"post", request("POST", "/", "", "paste=y")},
      {"post", request("POST", "/", "", "")},
      {"front", request("GET", "/")},
      {"static", request("GET", "/static/app.css")},
      {"static", request("GET", "/static/none.css")},
      // The other routes, the router's own answers (405, a redirect) and the server's (OPTIONS *,
      // 400).
      {"other", request("GET", "/-/healthy")},
      {"other", request("GET", "/favicon.ico")},
      {"other", request("DELETE", "/" + id)},
      {"other", request("GET", "//" + id)},
      {"other", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"other", "BAD\r\n\r\n"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [route, bytes] : sent) send(route, bytes);
  }
  // Sent with exchange and left out of `want`, since the scrape is counted too late to appear in
  // its own text.
  std::string text = "\n" + dechunk(s.exchange(request("GET", "/-/metrics")));
  for (const auto& [route, w] : want) {
    SCOPED_TRACE(route);
    const std::string labels = fmt::format("route=\"{}\"", route);
    long long count = sampleOf(text, "quippa_request_duration_seconds_count{" + labels + "}");
    EXPECT_EQ(count, w.count) << text;
    // The buckets are cumulative: each holds the answers that took up to `le` seconds, so the
    // numbers cannot fall from one to the next and "+Inf" equals the count. A missing bucket gives
    // -1 and fails the comparison.
    long long below = 0;
    for (std::string le : {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
                           "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
      long long n = sampleOf(
          text, fmt::format("quippa_request_duration_seconds_bucket{{{},le=\"{}\"}}", labels, le));
      EXPECT_GE(n, below) << le;
      below = n;
    }
    EXPECT_EQ(below, count);
    EXPECT_EQ(sampleOf(text, "quippa_response_bytes_total{" + labels + "}"), w.body);
    size_t at = text.find("\nquippa_request_duration_seconds_sum{" + labels + "} ");
    ASSERT_NE(at, std::string::npos);
    // The sum is a fraction, so it is read as a double from just behind the labels. The 39 is the
    // newline, the 35 letters of the name, the opening brace, and the closing brace with its
    // space; with route="page", 12 characters, the number starts 51 past `at`.
    double sum = std::strtod(text.c_str() + at + 39 + labels.size(), nullptr);
    if (w.count == 0) EXPECT_EQ(sum, 0.0);
    else EXPECT_GT(sum, 0.0);
    // A loose upper bound of ten seconds an answer, 70 for the seven posts, that a sum in a much
    // smaller unit would break. With no answers it is 0.
    EXPECT_LE(sum, 10.0 * static_cast<double>(w.count));
  }
}

// At the descriptor limit, each connection the server shuts down to make room for a new client is
// counted as shed.
TEST(Metrics, ConnectionsShedAtTheDescriptorLimitAreCounted) {
#ifdef __SANITIZE_ADDRESS__
  // As in the server's own descriptor test: the sanitizer's runtime fails without a spare one.
  GTEST_SKIP() << "descriptor exhaustion under sanitizers";
#endif
  Server s("metrics=true\n");
  std::vector<int> held = s.crowdOut(4, 12);
  // Without connections to look at, the loop below would prove nothing.
  ASSERT_FALSE(held.empty());
  // A shed connection is closed without a word.
  int shed = 0;
  // A connection closed by the server becomes readable and then yields 0 bytes. One that is still
  // held has nothing to read, and its poll ends after 300 ms.
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 300) == 1 && ::recv(fd, &c, 1, 0) == 0) ++shed;
  }
  EXPECT_GE(shed, 1);
  // With room again, a scrape's accept sheds nothing, also before the server sees the closes.
  s.lift();
  for (int fd : held) ::close(fd);
  const std::string series = R"(quippa_connections_closed_total{reason="shed"})";
  // The wait accepts `shed` or more and the check after it exactly `shed`, so a count that goes
  // too far fails as well.
  std::string text =
      waitFor([&] { return "\n" + dechunk(s.exchange(request("GET", "/-/metrics"))); },
              [&](const std::string& t) { return sampleOf(t, series) >= shed; });
  EXPECT_EQ(sampleOf(text, series), shed) << text;
}

}  // namespace
}  // namespace e2e
