// standard_http: HEAD, Allow, ranges, validators and caching as general-purpose clients and caches
// expect them; and the JSON view.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kId = "0123456789abcdef";
const std::string kOn = "standard_http=true\nmetrics=true\nstatic_dir=static\n";

std::string pasteFile(const std::string& content, const std::string& title = "t") {
  return "# Title: " + title +
         "\n# Date: 2026-01-02 03:04:05 +0000 UTC m=+1.000000000\n# Language: go\n" + content;
}

void site(const ScratchDir& d, const std::string& content) {
  d.write("tmpl/paste.html", "<!DOCTYPE html><title>{{TITLE}}</title>{{CONTENT}}\n");
  d.write("tmpl/index.html", "<!DOCTYPE html><p>front</p>\n");
  d.write("static/a.txt", "0123456789");
  d.write("pastes/" + kId, pasteFile(content));
}

// Sets the file's modification time to `sec` seconds since the epoch and `nsec`.
void setTime(const ScratchDir& d, const std::string& rel, time_t sec, long nsec = 0) {
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d.path() + "/" + rel).c_str(), t, 0), 0);
}

std::string head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

// The value of the header `name` in `reply`, or "(none)".
std::string field(const std::string& reply, const std::string& name) {
  std::string h = head(reply);
  size_t at = h.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  at += name.size() + 4;
  return h.substr(at, h.find("\r\n", at) - at);
}

unsigned status(const std::string& reply) {
  return reply.size() > 12 ? std::stoul(reply.substr(9, 3)) : 0;
}

// The header lines of `reply` but those that frame its body, sorted.
std::vector<std::string> framed(const std::string& reply) {
  std::vector<std::string> lines;
  std::string h = head(reply);
  for (size_t at = h.find("\r\n") + 2; at < h.size();) {
    size_t eol = h.find("\r\n", at);
    std::string line = h.substr(at, eol - at);
    if (!line.starts_with("Content-Length:") && !line.starts_with("Transfer-Encoding:"))
      lines.push_back(line);
    at = eol + 2;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string ask(const Server& s, const std::string& method, const std::string& target,
                const std::string& headers = "") {
  return normalizeDate(s.exchange(request(method, target, headers)));
}

// Every GET route answers HEAD with GET's status and headers and the length of GET's body, also
// where GET chunks it; the body itself is left out.
TEST(StandardHttp, HeadAnswersAsGetWithItsLength) {
  Server s(kOn, [](const ScratchDir& d) { site(d, std::string(5000, 'x') + "\n"); });
  for (std::string target :
       {"/", "/ID", "/ID/raw", "/ID/text", "/ID/text?download", "/ID/json", "/-/healthy",
        "/-/metrics", "/static/a.txt", "/favicon.ico", "/nosuchpaste/raw", "/ID/"}) {
    if (size_t at = target.find("ID"); at != std::string::npos) target.replace(at, 2, kId);
    std::string get = ask(s, "GET", target), headReply = ask(s, "HEAD", target);
    EXPECT_EQ(status(headReply), status(get)) << target;
    EXPECT_EQ(framed(headReply), framed(get)) << target;
    EXPECT_EQ(bodyOf(headReply), "") << target;
    // The metrics change with every request (the GET itself is counted), so their length may too.
    if (status(get) != 301 && target != "/-/metrics") {
      EXPECT_EQ(field(headReply, "Content-Length"), std::to_string(dechunk(get).size()))
          << target << get;
    }
  }
  EXPECT_EQ(field(ask(s, "GET", "/" + kId), "Transfer-Encoding"), "chunked");
}

TEST(StandardHttp, EveryMethodNotAllowedSaysWhatIs) {
  Server s(kOn, [](const ScratchDir& d) { site(d, "x\n"); });
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"PUT", "/", "GET, HEAD, POST"},
      {"POST", "/" + kId, "GET, HEAD"},
      {"DELETE", "/" + kId + "/raw", "GET, HEAD"},
      {"POST", "/" + kId + "/text", "GET, HEAD"},
      {"POST", "/" + kId + "/json", "GET, HEAD"},
      {"POST", "/favicon.ico", "GET, HEAD"},
      {"POST", "/-/healthy", "GET, HEAD"},
      {"POST", "/-/metrics", "GET, HEAD"},
      {"PUT", "/static/a.txt", "GET, HEAD"},
      {"POST", "/static/", "GET, HEAD"},
      {"get", "/" + kId, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    std::string r = ask(s, c.method, c.target);
    EXPECT_EQ(r, "HTTP/1.1 405 Method Not Allowed\r\nAllow: " + c.allow +
                     "\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << c.method << " " << c.target;
  }
}

// Off, HEAD and other methods answer as they always have.
TEST(StandardHttp, OffAnswersAsBefore) {
  Server s("static_dir=static\n", [](const ScratchDir& d) { site(d, "x\n"); });
  EXPECT_EQ(ask(s, "HEAD", "/" + kId),
            "HTTP/1.1 405 Method Not Allowed\r\nDate: DATE\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(status(ask(s, "PUT", "/static/a.txt")), 200u);
  EXPECT_EQ(status(ask(s, "GET", "/static/a.txt", "Range: items=0-1\r\n")), 416u);
  std::string page = ask(s, "GET", "/" + kId);
  for (const char* name : {"ETag", "Last-Modified", "Cache-Control"})
    EXPECT_EQ(field(page, name), "(none)");
  EXPECT_EQ(field(ask(s, "GET", "/-/healthy"), "Cache-Control"), "(none)");
}

TEST(StandardHttp, RangesOfStaticFilesAndTheText) {
  Server s(kOn, [](const ScratchDir& d) { site(d, "0123456789"); });
  const std::string text = "/" + kId + "/text";
  for (const std::string& target : {std::string("/static/a.txt"), text}) {
    std::string whole = ask(s, "GET", target, "Range: items=0-1\r\n");
    EXPECT_EQ(status(whole), 200u) << target;
    EXPECT_EQ(bodyOf(whole), "0123456789") << target;
    std::string part = ask(s, "GET", target, "Range: bytes=2-4\r\n");
    EXPECT_EQ(status(part), 206u) << target;
    EXPECT_EQ(field(part, "Content-Range"), "bytes 2-4/10") << target;
    EXPECT_EQ(bodyOf(part), "234") << target;
    for (const char* bad : {"bytes=x-1", "bytes=20-"}) {
      std::string refused = ask(s, "GET", target, std::string("Range: ") + bad + "\r\n");
      EXPECT_EQ(status(refused), 416u) << target << bad;
      EXPECT_EQ(field(refused, "Content-Range"), "bytes */10") << target << bad;
    }
  }
  EXPECT_EQ(field(ask(s, "GET", text), "Accept-Ranges"), "bytes");
  // Several ranges of the text: the whole text.
  EXPECT_EQ(bodyOf(ask(s, "GET", text, "Range: bytes=0-1,5-6\r\n")), "0123456789");
  // If-Range: the tag or the date the text has now lets the range apply; another sends it whole.
  std::string full = ask(s, "GET", text);
  const std::string tag = field(full, "ETag"), date = field(full, "Last-Modified");
  struct Case {
    std::string ifRange;
    unsigned status;
  } cases[] = {{tag, 206},
               {date, 206},
               {"\"0000000000000000\"", 200},
               {"W/" + tag, 200},
               {"Thu, 01 Jan 1970 00:00:01 GMT", 200},
               {"garbage", 200}};
  for (const Case& c : cases) {
    EXPECT_EQ(status(ask(s, "GET", text, "Range: bytes=5-\r\nIf-Range: " + c.ifRange + "\r\n")),
              c.status)
        << c.ifRange;
  }
}

// The views' validators follow their files: the paste's for every view, the template's for the
// page.
TEST(StandardHttp, ValidatorsFollowThePasteAndTheTemplate) {
  for (const char* cache : {"cache_size=0\n", "cache_size=1048576\n"}) {
    Server s(kOn + cache, [](const ScratchDir& d) {
      site(d, "x\n");
      setTime(d, "pastes/" + kId, 1700000000, 5);
      setTime(d, "tmpl/paste.html", 1600000000);
    });
    const std::string views[] = {"/" + kId, "/" + kId + "/raw", "/" + kId + "/text"};
    std::map<std::string, std::string> tags;
    for (const std::string& v : views) {
      std::string r = ask(s, "GET", v);
      ask(s, "GET", v);  // a second time: kept, where the cache keeps it
      std::string again = ask(s, "GET", v);
      EXPECT_EQ(field(again, "ETag"), field(r, "ETag")) << cache << v;
      EXPECT_EQ(field(r, "ETag").size(), 18u) << v;
      EXPECT_EQ(field(r, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << cache << v;
      EXPECT_EQ(field(r, "Cache-Control"), "no-cache") << v;
      tags[v] = field(r, "ETag");
    }
    // A newer template: the page's tag and time change, the others' stay.
    setTime(s.dir(), "tmpl/paste.html", 1800000000);
    EXPECT_NE(field(ask(s, "GET", views[0]), "ETag"), tags[views[0]]) << cache;
    EXPECT_EQ(field(ask(s, "GET", views[0]), "Last-Modified"), "Fri, 15 Jan 2027 08:00:00 GMT")
        << cache;
    EXPECT_EQ(field(ask(s, "GET", views[1]), "ETag"), tags[views[1]]) << cache;
    // The paste rewritten with the same size, a nanosecond later: every tag changes.
    s.dir().write("pastes/" + kId, pasteFile("y\n"));
    setTime(s.dir(), "pastes/" + kId, 1700000000, 6);
    for (const std::string& v : views)
      EXPECT_NE(field(ask(s, "GET", v), "ETag"), tags[v]) << cache << v;
  }
}

TEST(StandardHttp, ConditionalViewsAnswerNotModified) {
  Server s(kOn + "view_max_age=600\n", [](const ScratchDir& d) {
    site(d, "x\n");
    setTime(d, "pastes/" + kId, 1700000000);
    setTime(d, "tmpl/paste.html", 1600000000);
  });
  for (const std::string& v : {"/" + kId, "/" + kId + "/raw", "/" + kId + "/text"}) {
    std::string r = ask(s, "GET", v);
    const std::string tag = field(r, "ETag");
    EXPECT_EQ(field(r, "Cache-Control"), "public, max-age=600");
    const std::string notModified =
        "HTTP/1.1 304 Not Modified\r\nETag: " + tag +
        "\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nCache-Control: public, "
        "max-age=600\r\nVary: Accept-Encoding\r\nDate: DATE\r\nConnection: close\r\n\r\n";
    struct Case {
      std::string headers;
      unsigned status;
    } cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: \"other\", W/" + tag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        // An If-None-Match that fails outranks a date that holds.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
        {"If-Modified-Since: not a date\r\n", 200},
    };
    for (const Case& c : cases) {
      std::string got = ask(s, "GET", v, c.headers);
      if (c.status == 304) EXPECT_EQ(got, notModified) << v << c.headers;
      else EXPECT_EQ(status(got), 200u) << v << c.headers;
      EXPECT_EQ(status(ask(s, "HEAD", v, c.headers)), c.status) << v << c.headers;
    }
  }
}

TEST(StandardHttp, HealthAndMetricsAreNeverStored) {
  Server s(kOn, [](const ScratchDir& d) { site(d, "x\n"); });
  EXPECT_EQ(field(ask(s, "GET", "/-/healthy"), "Cache-Control"), "no-store");
  EXPECT_EQ(field(ask(s, "GET", "/-/metrics"), "Cache-Control"), "no-store");
}

std::string json(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
         "Vary: Accept-Encoding\r\nDate: DATE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The stored fields, the text exact; what is not UTF-8 as U+FFFD with the bytes beside in base64.
TEST(JsonView, GivesTheStoredFields) {
  Server s("", [](const ScratchDir& d) {
    d.write(
        "pastes/utf8",
        pasteFile("a \"q\" \\ \t\r\n\x01\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</script>", "T<i>"));
    d.write("pastes/latin", pasteFile("caf\xe9\xed\xa0\x80\xc0\xaf!"));
  });
  EXPECT_EQ(ask(s, "GET", "/utf8/json"), json("{\"id\":\"utf8\",\"title\":\"T<i>\",\"date\":\"2026-"
                                              "01-02 03:04:05 +0000 UTC m=+1.000000000\","
                                              "\"lang\":\"go\",\"text\":\"a \\\"q\\\" \\\\ "
                                              "\\t\\r\\n\\u0001\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
                                              "</script>\"}\n"));
  // One U+FFFD for each maximal part that is not UTF-8: a Latin-1 byte, a surrogate's three bytes,
  // an overlong form's two.
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(ask(s, "GET", "/latin/json"), json("{\"id\":\"latin\",\"title\":\"t\",\"date\":\"2026-"
                                               "01-02 03:04:05 +0000 UTC m=+1.000000000\","
                                               "\"lang\":\"go\",\"text\":\"caf" +
                                               fffd + fffd + fffd + fffd + fffd + fffd +
                                               "!\","
                                               "\"text_base64\":\"Y2Fm6e2ggMCvIQ==\"}\n"));
  EXPECT_EQ(ask(s, "GET", "/missing/json"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Content-Type-Options: "
            "nosniff\r\n"
            "Vary: Accept-Encoding\r\nDate: DATE\r\nContent-Length: 61\r\nConnection: close\r\n\r\n"
            "{\"error\":\"open ./pastes/missing: no such file or directory\"}\n");
}

// A coded view is a representation of its own: its tag carries the coding, a request naming that
// tag gets the 304 with it, and a tag of another file matches in no coding.
TEST(StandardHttp, CodedViewsHaveTagsOfTheirOwn) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a paste worth coding\n";
  Server s(kOn, [&](const ScratchDir& d) { site(d, text); });
  for (const char* v : {"/0123456789abcdef", "/0123456789abcdef/raw", "/0123456789abcdef/text"}) {
    std::string plain = ask(s, "GET", v);
    std::string coded = ask(s, "GET", v, "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(field(coded, "Content-Encoding"), "gzip") << v;
    std::string tag = field(plain, "ETag");
    std::string codedTag = field(coded, "ETag");
    EXPECT_EQ(codedTag, tag.substr(0, tag.size() - 1) + "-gz\"") << v;
    std::string nm =
        ask(s, "GET", v, "Accept-Encoding: gzip\r\nIf-None-Match: " + codedTag + "\r\n");
    EXPECT_EQ(status(nm), 304u) << v;
    EXPECT_EQ(field(nm, "ETag"), codedTag) << v;
    EXPECT_EQ(field(nm, "Vary"), "Accept-Encoding") << v;
    std::string other = "\"0000000000000000-gz\"";
    EXPECT_EQ(status(ask(s, "GET", v, "If-None-Match: " + other + "\r\n")), 200u) << v;
  }
  // Each view's 304 is counted as one.
  std::string metrics = ask(s, "GET", "/-/metrics");
  for (const char* view : {"page", "raw", "text"}) {
    EXPECT_NE(
        metrics.find("quippa_views_total{view=\"" + std::string(view) + "\",status=\"304\"} 1\n"),
        std::string::npos)
        << view << metrics;
  }
}

}  // namespace
}  // namespace e2e
