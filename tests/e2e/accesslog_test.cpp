// The access log seen from outside: its lines as log readers (GoAccess, fail2ban) take them, a
// post's ID, hostile bytes escaped, the server's own refusals, reopening, and a reader that stalls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using Steady = std::chrono::steady_clock;

// Both templates, so the front page, views and the health check answer 200.
void site(const ScratchDir& d) {
  d.write("tmpl/index.html", "<p>front</p>");
  d.write("tmpl/paste.html", "<p>{{TITLE}}</p>");
}

// The log's lines once it holds at least `n` of them (at most 5 s).
std::vector<std::string> accessLines(const Server& s, size_t n,
                                     const std::string& name = "access.log") {
  std::string text =
      waitFor([&] { return s.dir().read(name); },
              [&](const std::string& t) {
                return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= n;
              });
  std::vector<std::string> lines;
  for (size_t p = 0, eol; (eol = text.find('\n', p)) != std::string::npos; p = eol + 1)
    lines.push_back(text.substr(p, eol - p));
  return lines;
}

// A program's standard output, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return {out, ::pclose(p)};
}

const std::regex kLine(
    R"re((\S+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "([^"]*)" (\d{3}) (\d+) "([^"]*)" "([^"]*)" id=(\S+) rt=(\d+\.\d{3}))re");

// Every kind of answer gets its line, in the combined format: GoAccess reads them all as valid and
// counts each status as sent.
TEST(AccessLog, GoAccessCountsRequestsAndStatuses) {
  Server s("header_timeout=1\naccess_log=access.log\nmetrics=true\npost_rate=1\npost_burst=1\n",
           site);
  std::map<std::string, int> sent;
  auto send = [&](const std::string& bytes, const std::string& status) {
    std::string reply = s.exchange(bytes);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 " + status)) << bytes.substr(0, 80) << "\n"
                                                         << reply.substr(0, 200);
    ++sent[status];
  };
  for (int i = 0; i < 3; ++i) send(request("GET", "/"), "200");
  send(request("GET", "/-/healthy"), "200");
  send(request("HEAD", "/-/healthy"), "200");
  send(request("GET", "/-/metrics"), "200");
  send("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200");
  send(request("GET", "/0123456789abcdef"), "404");
  send(request("GET", "/0123456789abcdef/raw"), "404");
  send(request("POST", "/", "", "paste=one"), "200");
  send(request("POST", "/", "", "paste=two"), "429");
  send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "400");  // no Host
  send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", "431");
  // A head that stops coming: 408 once header_timeout passes.
  int fd = s.connect();
  ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n"));
  std::string slow = readAll(fd, 5000);
  ::close(fd);
  ASSERT_TRUE(slow.starts_with("HTTP/1.1 408")) << slow;
  ++sent["408"];

  int total = 0;
  for (auto& [status, n] : sent) total += n;
  std::vector<std::string> lines = accessLines(s, total);
  ASSERT_EQ(lines.size(), static_cast<size_t>(total)) << s.dir().read("access.log");
  std::map<std::string, int> logged;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    EXPECT_EQ(m[1].str(), "127.0.0.1") << l;
    ++logged[m[4]];
  }
  EXPECT_EQ(logged, sent);
  EXPECT_NE(s.dir().read("access.log").find("\"GET /slow HTTP/1.1\" 408 "), std::string::npos);
  EXPECT_NE(s.dir().read("access.log").find("\"OPTIONS * HTTP/1.1\" 200 0 "), std::string::npos);
  EXPECT_NE(s.dir().read("access.log").find("\"HEAD /-/healthy HTTP/1.1\" 200 0 "),
            std::string::npos);

  const std::string report = s.dir().path() + "/report.json";
  auto [out, status] = run(fmt::format(
      "cd {} && goaccess access.log --log-format=COMBINED --no-global-config -o {} 2>&1",
      s.dir().path(), report));
  ASSERT_EQ(status, 0) << out;
  // The report's totals, then each status with its hits, one per line.
  auto [counts, ok] =
      run("python3 -c 'import json, sys\n"
          "d = json.load(open(sys.argv[1])); g = d[\"general\"]\n"
          "print(g[\"total_requests\"], g[\"valid_requests\"], g[\"failed_requests\"])\n"
          "for c in d[\"status_codes\"][\"data\"]:\n"
          "  for i in c[\"items\"]: print(i[\"data\"].split()[0], i[\"hits\"][\"count\"])' " +
          report);
  ASSERT_EQ(ok, 0) << counts;
  std::string want = fmt::format("{} {} 0\n", total, total);
  for (auto& [code, n] : sent) want += fmt::format("{} {}\n", code, n);
  std::string got = counts.substr(0, counts.find('\n') + 1);
  std::map<std::string, int> byStatus;
  std::smatch m;
  for (std::string rest = counts.substr(got.size());
       std::regex_search(rest, m, std::regex("(\\d+) (\\d+)\n")); rest = m.suffix()) {
    byStatus[m[1]] = std::stoi(m[2]);
  }
  for (auto& [code, n] : byStatus) got += fmt::format("{} {}\n", code, n);
  EXPECT_EQ(got, want);
}

// A stored post's line names its paste and its client (behind a trusted proxy, the one its
// X-Forwarded-For names), so "who posted X" is one grep; a hostile request line and agent are
// escaped and cannot forge a line.
TEST(AccessLog, PostIdClientAndEscaping) {
  Server s("access_log=access.log\ntrusted_proxies=127.0.0.1\n", site);
  std::string reply =
      s.exchange(request("POST", "/", "X-Forwarded-For: 198.51.100.9\r\nUser-Agent: poster\r\n",
                         "title=t&paste=hello"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex("/([0-9a-f]{16})\n"))) << reply;
  const std::string id = m[1];
  // Refused for its target, the request line is still written, escaped.
  ASSERT_TRUE(s.exchange("GET /a\x1b[2J\"\\\x7f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 400"));
  ASSERT_TRUE(s.exchange("GET /x%22 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         "Referer: r\"\\\r\nUser-Agent: evil\" 200 0 \"-\" \"x\t\xff\r\n\r\n")
                  .starts_with("HTTP/1.1 404"));
  std::vector<std::string> lines = accessLines(s, 3);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1].str(), "198.51.100.9");
  EXPECT_EQ(m[3].str(), "POST / HTTP/1.1");
  EXPECT_EQ(m[4].str(), "200");
  EXPECT_EQ(std::stoul(m[5]), bodyOf(reply).size());
  EXPECT_EQ(m[7].str(), "poster");
  EXPECT_EQ(m[8].str(), id);
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[3].str(), "GET /a\\x1B[2J\\x22\\x5C\\x7F HTTP/1.1");
  EXPECT_EQ(m[4].str(), "400");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine)) << lines[2];
  EXPECT_EQ(m[3].str(), "GET /x%22 HTTP/1.1");
  EXPECT_EQ(m[6].str(), "r\\x22\\x5C");
  EXPECT_EQ(m[7].str(), "evil\\x22 200 0 \\x22-\\x22 \\x22x\\x09\\xFF");
  EXPECT_EQ(m[8].str(), "-");
}

// With log_reopen=true SIGHUP reopens the access log by name: a rotated file gets nothing more.
TEST(AccessLog, ReopenedOnSighup) {
  Server s("access_log=access.log\nlog_reopen=true\n", site);
  ASSERT_TRUE(s.exchange(request("GET", "/-/healthy")).starts_with("HTTP/1.1 200"));
  ASSERT_EQ(accessLines(s, 1).size(), 1u);
  const std::string dir = s.dir().path();
  ASSERT_EQ(::rename((dir + "/access.log").c_str(), (dir + "/access.log.1").c_str()), 0);
  s.signal(SIGHUP);
  waitFor([&] { return s.log(); },
          [](const std::string& l) { return l.find("Access log reopened") != std::string::npos; });
  ASSERT_NE(s.log().find("Access log reopened"), std::string::npos) << s.log();
  ASSERT_TRUE(s.exchange(request("GET", "/nothing/here")).starts_with("HTTP/1.1 404"));
  std::vector<std::string> fresh = accessLines(s, 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"GET /nothing/here HTTP/1.1\" 404 "), std::string::npos) << fresh[0];
  EXPECT_EQ(accessLines(s, 1, "access.log.1").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/access.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An access log nobody reads (a FIFO without a reader) costs lines, never answers.
TEST(AccessLog, AStalledReaderStallsNoRequest) {
  Server s("access_log=stuck\nmetrics=true\n", [](const ScratchDir& d) {
    site(d);
    ASSERT_EQ(::mkfifo((d.path() + "/stuck").c_str(), 0600), 0);
  });
  // Far more than the pipe and the writer's queue hold, on one kept-alive connection.
  const int n = 20000;
  std::string burst;
  for (int i = 0; i < 100; ++i)
    burst +=
        "GET /-/healthy HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(100, 'u') + "\r\n\r\n";
  int fd = s.connect();
  std::string pending;
  auto start = Steady::now();
  for (int i = 0; i < n / 100; ++i) {
    ASSERT_TRUE(sendAll(fd, burst));
    for (int j = 0; j < 100; ++j)
      ASSERT_TRUE(readReply(fd, pending, 5000).starts_with("HTTP/1.1 200")) << i;
  }
  ::close(fd);
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(s.exchange(request("GET", "/")).starts_with("HTTP/1.1 200"));
  // The lines that found the queue full are counted where an alert sees them.
  std::string metrics = bodyOf(s.exchange(request("GET", "/-/metrics")));
  long long lost = sampleOf(metrics, "quippa_access_log_lines_lost_total");
  ASSERT_GE(lost, 0) << metrics;
  EXPECT_GT(lost, 0);
}

// Posts beyond post_rate are refused with 429 and Retry-After, nothing stored; another client and
// the views are untouched; fail2ban's filter finds the refused client's lines and only those.
TEST(PostLimit, BurstThen429AndFail2banFindsIt) {
  Server s(
      "access_log=access.log\ntrusted_proxies=127.0.0.1\npost_rate=6\npost_burst=2\nmetrics=true\n",
      site);
  auto post = [&](const std::string& client) {
    return s.exchange(request("POST", "/", "X-Forwarded-For: " + client + "\r\n", "paste=hello"));
  };
  std::string first = post("198.51.100.1");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  ASSERT_TRUE(post("198.51.100.1").starts_with("HTTP/1.1 200"));
  for (int i = 0; i < 3; ++i) {
    std::string refused = post("198.51.100.1");
    ASSERT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refused, m, std::regex("\r\nRetry-After: (\\d+)\r\n")))
        << refused;
    int wait = std::stoi(m[1]);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 10);
    EXPECT_EQ(bodyOf(refused), fmt::format("too many posts: try again in {} s\n", wait));
  }
  // Another client posts; views and the front page are never limited.
  ASSERT_TRUE(post("198.51.100.2").starts_with("HTTP/1.1 200"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex("/([0-9a-f]{16})\n")));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        s.exchange(request("GET", "/" + std::string(m[1]) + "/raw")).starts_with("HTTP/1.1 200"));
  }
  ASSERT_TRUE(s.exchange(request("GET", "/")).starts_with("HTTP/1.1 200"));
  auto [names, ls] = run("ls " + s.dir().path() + "/pastes | wc -l");
  EXPECT_EQ(std::stoi(names), 3);
  std::string metrics = bodyOf(s.exchange(request("GET", "/-/metrics")));
  EXPECT_NE(metrics.find("quippa_submissions_total{outcome=\"rate_limited\"} 3\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("quippa_submissions_total{outcome=\"stored\"} 3\n"), std::string::npos)
      << metrics;

  ASSERT_EQ(accessLines(s, 28).size(), 28u);
  const std::string filter =
      std::string(QUIPPA_SOURCE_DIR) + "/contrib/fail2ban/filter.d/quippa.conf";
  auto [out, status] = run(fmt::format("fail2ban-regex --print-all-matched {}/access.log {} 2>&1",
                                       s.dir().path(), filter));
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Failregex: 3 total"), std::string::npos) << out;
  std::string matched = out.substr(out.find("Matched line(s):"));
  matched = matched.substr(0, matched.find("\n`-"));
  EXPECT_EQ(std::count(matched.begin(), matched.end(), '\n'), 3) << matched;
  size_t refusedLines = 0;
  for (size_t at = 0; (at = matched.find("|  198.51.100.1 - - [", at)) != std::string::npos; ++at)
    ++refusedLines;
  EXPECT_EQ(refusedLines, 3u) << matched;
  EXPECT_EQ(matched.find(" 200 "), std::string::npos) << matched;
}

}  // namespace
}  // namespace e2e
