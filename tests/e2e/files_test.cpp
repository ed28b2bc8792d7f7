/*
 * Sends requests to a running server and compares its replies, mostly byte for byte, with replies
 * put together here, for the front page, listings, redirects, files, preconditions and ranges. The
 * FileRoutes tests share one server and one tree, made once for the suite, so a test must not
 * change either. Most go through ask, which uses one connection per request and blanks the Date;
 * head and the helpers built on it write the same blanked Date into the expected text. The order
 * of header fields therefore matters as much as their values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// 26 bytes, offsets 0 to 25; the range tests depend on this length and on the letters' places.
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
const std::string kIndex = "<!DOCTYPE html>\n<title>front</title>\n";
// The same instant as the 1700000000 in stampAll; the two must change together.
const std::string kTime = "Tue, 14 Nov 2023 22:13:20 GMT";  // every fixture file's time
// One second earlier, the smallest step an HTTP date can express.
const std::string kOlder = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kText = "text/plain; charset=utf-8";

// Every file and directory below `dir` gets the time 1700000000.
void stampAll(const std::string& dir) {
  // The first entry is the access time, the second the modification time, which is the one
  // Last-Modified reports.
  struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  // Links are stamped themselves and not followed, because static/loop points to itself and
  // following it would fail. The iterator does not yield `dir`, so it gets its own call
  // afterwards.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ::utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  ::utimensat(AT_FDCWD, dir.c_str(), ts, 0);
}

std::string bigText() {
  std::string s(1 << 20, '\0');
  // The letters step by 7 and shift by one more every 4096 bytes, so data from a wrong block does
  // not match. At i = 4096 the sum is 28672 + 1, which leaves 21 modulo 26, a 'v'; without the
  // shift it would be 'u'.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Each field passed in must end in "\r\n". The header block is left open after Date, so the caller
// adds the remaining fields and the blank line.
std::string head(const std::string& status, const std::string& fields) {
  return "HTTP/1.1 " + status + "\r\n" + fields + "Date: DATE\r\n";
}

// The full reply for a file body: the file's fields, then the server's.
std::string fileReply(const std::string& status, const std::string& type, const std::string& body,
                      const std::string& range = "") {
  // Content-Length stands before Date here, while the redirect and error helpers put it after; the
  // exact comparisons rely on that difference.
  return head(status, "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n" + (range.empty() ? "" : "Content-Range: " + range + "\r\n") +
                          "Content-Type: " + type + "\r\nLast-Modified: " + kTime + "\r\n") +
         "Connection: close\r\n\r\n" + body;
}

std::string redirectTo(const std::string& location) {
  return head("301 Moved Permanently", "Location: " + location + "\r\n") +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string errorText(const std::string& status, const std::string& text,
                      const std::string& extra = "") {
  // The extra byte is the newline added to the text: "404 page not found" has 18 characters and is
  // sent with a length of 19.
  return head(status,
              "Content-Type: " + kText + "\r\nX-Content-Type-Options: nosniff\r\n" + extra) +
         "Content-Length: " + std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" +
         text + "\n";
}

// A site with the front page and a static tree: sub-directories, a name holding "<", one holding
// ":", names holding "&", a symbolic link to itself, an empty directory, a directory with its own
// index page, and a file outside the tree.
class FileRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server("static_dir=static\n", [](const ScratchDir& d) {
      d.write("tmpl/index.html", kIndex);
      d.write("secret", "outside");
      d.write("static/a.txt", kLetters);
      d.write("static/a<b.txt", "lt");
      d.write("static/c:d.txt", "colon");
      // The file's name really contains "&amp;", so a listing has to escape its ampersand once
      // more for the link to lead back to it.
      d.write("static/a&amp;b", "amp");
      d.write("static/e&f.txt", "and");
      // The target is relative to the link's own directory, so the link resolves to itself and
      // opening it ends in a loop error.
      EXPECT_EQ(::symlink("loop", (d.path() + "/static/loop").c_str()), 0);
      d.write("static/sub/x.css", "p{}");
      d.write("static/withindex/index.html", "<p>hi</p>");
      d.write("static/big.txt", bigText());
      d.mkdir("static/empty");
      // Has to come last: creating an entry renews its directory's modification time, and the
      // listings report that time.
      stampAll(d.path());
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The reply to `method` of `target` with `fields` (each ending in "\r\n"), its Date blanked.
  static std::string ask(const std::string& target, const std::string& fields = "",
                         const std::string& method = "GET") {
    return normalizeDate(server_->exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" +
                                           fields + "Connection: close\r\n\r\n"));
  }
  static inline Server* server_ = nullptr;
};

// The front page's replies vary by "Accept-Encoding" (it may have precompressed siblings): the
// header goes in right before "Date".
std::string varied(std::string reply) {
  // The reply must already hold the blanked Date; if it were not found, insert would throw
  // out_of_range.
  return reply.insert(reply.find("Date: DATE\r\n"), "Vary: Accept-Encoding\r\n");
}

TEST_F(FileRoutes, FrontPage) {
  EXPECT_EQ(ask("/"), varied(fileReply("200 OK", "text/html; charset=utf-8", kIndex)));
  // A second server with its own directory, leaving the shared one alone. Its 404 is expected to
  // carry Vary too.
  Server bare;  // no tmpl/index.html
  EXPECT_EQ(normalizeDate(bare.exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            varied(errorText("404 Not Found", "404 page not found")));
}

TEST_F(FileRoutes, Listings) {
  // Entries are in byte order: '&' before '.' before '<'. In a link '<' is percent-encoded, in the
  // text it is HTML-escaped. The "./" before c:d.txt keeps a browser from reading "c:" as a URL
  // scheme. Directories end in a slash, and the looping link is listed without one.
  const std::string body =
      "<pre>\n"
      "<a href=\"a&amp;amp;b\">a&amp;amp;b</a>\n"
      "<a href=\"a.txt\">a.txt</a>\n"
      "<a href=\"a%3Cb.txt\">a&lt;b.txt</a>\n"
      "<a href=\"big.txt\">big.txt</a>\n"
      "<a href=\"./c:d.txt\">c:d.txt</a>\n"
      "<a href=\"e&amp;f.txt\">e&amp;f.txt</a>\n"
      "<a href=\"empty/\">empty/</a>\n"
      "<a href=\"loop\">loop</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "<a href=\"withindex/\">withindex/</a>\n"
      "</pre>\n";
  const std::string listing =
      head("200 OK", "Content-Type: text/html; charset=utf-8\r\nLast-Modified: " + kTime + "\r\n") +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(ask("/static/"), listing + body);
  EXPECT_EQ(ask("/static/", "", "HEAD"), listing);
  // Unlike the 304 for a file in Preconditions, the one for a listing carries no Last-Modified.
  EXPECT_EQ(ask("/static/", "If-Modified-Since: " + kTime + "\r\n"),
            head("304 Not Modified", "") + "Connection: close\r\n\r\n");
  // The 13 bytes are "<pre>\n" with 6 and "</pre>\n" with 7.
  EXPECT_EQ(
      ask("/static/empty/"),
      head("200 OK", "Content-Type: text/html; charset=utf-8\r\nLast-Modified: " + kTime + "\r\n") +
          "Content-Length: 13\r\nConnection: close\r\n\r\n<pre>\n</pre>\n");
  EXPECT_EQ(ask("/static/withindex/"),
            fileReply("200 OK", "text/html; charset=utf-8", "<p>hi</p>"));
  // The links, read as HTML and resolved, open the files they name.
  EXPECT_EQ(ask("/static/a&amp;b"), fileReply("200 OK", kText, "amp"));
  EXPECT_EQ(ask("/static/e&f.txt"), fileReply("200 OK", kText, "and"));
}

TEST_F(FileRoutes, Redirects) {
  // Locations are relative to the requested address: from /static/a.txt/ the target ../a.txt leads
  // to /static/a.txt. The query is carried over. The last case names a directory that does not
  // exist and still redirects, so a path ending in /index.html is not looked up first.
  const std::pair<std::string, std::string> cases[] = {
      {"/static/sub", "sub/"},
      {"/static/sub?x=1&y", "sub/?x=1&y"},
      {"/static/withindex", "withindex/"},
      {"/static/a.txt/", "../a.txt"},
      {"/static/a.txt/?q", "../a.txt?q"},
      {"/static/index.html", "./"},
      {"/static/sub/index.html?q", "./?q"},
      {"/static/nothing/index.html", "./"},
  };
  for (auto& [target, location] : cases) EXPECT_EQ(ask(target), redirectTo(location)) << target;
}

TEST_F(FileRoutes, FilesAndTheirErrors) {
  EXPECT_EQ(ask("/static/a.txt"), fileReply("200 OK", kText, kLetters));
  EXPECT_EQ(ask("/static/a%3Cb.txt"), fileReply("200 OK", kText, "lt"));
  EXPECT_EQ(ask("/static/sub/x.css", "", "POST"),
            fileReply("200 OK", "text/css; charset=utf-8", "p{}"));
  std::string full = fileReply("200 OK", kText, kLetters);
  // The HEAD reply is the GET reply without its 26 body bytes; Content-Length still says 26.
  EXPECT_EQ(ask("/static/a.txt", "", "HEAD"), full.substr(0, full.size() - kLetters.size()));
  EXPECT_EQ(ask("/static/missing"), errorText("404 Not Found", "404 page not found"));
  EXPECT_EQ(ask("/static/a.txt/x"), errorText("404 Not Found", "404 page not found"));
  // The escape decodes to a NUL byte, which would end a C path at a.txt; a 404 shows that the
  // shorter name was not opened.
  EXPECT_EQ(ask("/static/a.txt%00.css"), errorText("404 Not Found", "404 page not found"));
  // A name too long for the file system names no file; a link loop is a failure of the tree.
  EXPECT_EQ(ask("/static/" + std::string(5000, 'n')),
            errorText("404 Not Found", "404 page not found"));
  // Makes 2100 * 2 + 1 = 4201 characters of one-letter names, so it is the whole path that exceeds
  // Linux's limit of 4096, not a single name.
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  EXPECT_EQ(ask("/static/" + deep + "x"), errorText("404 Not Found", "404 page not found"));
  EXPECT_EQ(ask("/static/loop"),
            errorText("500 Internal Server Error", "500 Internal Server Error"));
}

TEST_F(FileRoutes, Preconditions) {
  const std::string lm = "Last-Modified: " + kTime + "\r\n";
  // A date equal to the file's time counts as unmodified; the next request, one second older, gets
  // the whole file.
  EXPECT_EQ(ask("/static/a.txt", "If-Modified-Since: " + kTime + "\r\n"),
            head("304 Not Modified", lm) + "Connection: close\r\n\r\n");
  EXPECT_EQ(ask("/static/a.txt", "If-Modified-Since: " + kOlder + "\r\n"),
            fileReply("200 OK", kText, kLetters));
  // "*" matches any existing file, so the condition fails. For GET or HEAD that would mean 304;
  // for other methods it means 412.
  EXPECT_EQ(ask("/static/a.txt", "If-None-Match: *\r\n", "POST"),
            head("412 Precondition Failed", lm) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ask("/static/a.txt", "If-Unmodified-Since: " + kOlder + "\r\n"),
            head("412 Precondition Failed", lm) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(FileRoutes, Ranges) {
  const std::string lm = "Last-Modified: " + kTime + "\r\n";
  // Both ends of a range are included, so 0-9 is ten bytes.
  EXPECT_EQ(ask("/static/a.txt", "Range: bytes=0-9\r\n"),
            fileReply("206 Partial Content", kText, "abcdefghij", "bytes 0-9/26"));
  // The If-Range date differs from the file's, so the Range field is ignored and the whole file
  // comes back.
  EXPECT_EQ(ask("/static/a.txt", "Range: bytes=0-9\r\nIf-Range: " + kOlder + "\r\n"),
            fileReply("200 OK", kText, kLetters));
  // 0-99 is cut to the file's 26 bytes and 0-0 adds one, 27 in all. That is more than the file
  // holds, and the whole file is expected instead.
  EXPECT_EQ(ask("/static/a.txt", "Range: bytes=0-99,0-0\r\n"),
            fileReply("200 OK", kText, kLetters));
  EXPECT_EQ(ask("/static/a.txt", "Range: bytes=9-0\r\n"),
            errorText("416 Requested Range Not Satisfiable", "invalid range", lm));
  EXPECT_EQ(ask("/static/a.txt", "Range: bytes=26-\r\n"),
            errorText("416 Requested Range Not Satisfiable", "invalid range: failed to overlap",
                      "Content-Range: bytes */26\r\n" + lm));

  // "-2" asks for the last two bytes, offsets 24 and 25, "yz".
  std::string multi = ask("/static/a.txt", "Range: bytes=0-1,-2\r\n");
  std::smatch m;
  // The boundary cannot be known beforehand, so it is read from the reply and used to build the
  // expected body; only its form, 60 lower-case hex digits, is checked.
  ASSERT_TRUE(std::regex_search(multi, m, std::regex("boundary=([0-9a-f]{60})"))) << multi;
  const std::string b = m[1];
  const std::string body = "--" + b + "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: " + kText +
                           "\r\n\r\nab\r\n--" + b +
                           "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: " + kText +
                           "\r\n\r\nyz\r\n--" + b + "--\r\n";
  EXPECT_EQ(multi, fileReply("206 Partial Content", "multipart/byteranges; boundary=" + b, body));
}

// 64 ranges of a 1 MiB file on a kept-alive connection, then a plain request on the same
// connection: every part carries exactly its bytes and the length adds up.
TEST_F(FileRoutes, ManyRangesOnOneConnection) {
  const std::string big = bigText();
  std::string rangeSet = "bytes=";
  for (int i = 0; i < 64; ++i)
    rangeSet += std::to_string(i * 16000 + 5) + "-" + std::to_string(i * 16000 + 1004) + ",";
  // Drops the comma the loop leaves after the last range. The ranges run from 5-1004 to
  // 1008005-1009004, 1000 bytes each and all inside the 1048576 of the file.
  rangeSet.pop_back();
  int fd = server_->connect();
  ASSERT_GE(fd, 0);
  // Both requests go out together and neither asks to close, so the server has to keep the second
  // while it answers the first.
  ASSERT_TRUE(sendAll(fd, "GET /static/big.txt HTTP/1.1\r\nHost: x\r\nRange: " + rangeSet +
                              "\r\n\r\nGET /static/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Shared by both reads, which must follow the order of the requests.
  std::string pending;
  std::string multi = readReply(fd, pending);
  std::string next = readReply(fd, pending);
  ::close(fd);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(multi, m, std::regex("boundary=([0-9a-f]{60})")))
      << multi.substr(0, 400);
  const std::string b = m[1];
  std::string body;
  for (int i = 0; i < 64; ++i) {
    size_t start = static_cast<size_t>(i) * 16000 + 5;
    // Only the first boundary goes without a leading line break; for later parts that break ends
    // the data before it.
    body += (i ? "\r\n--" : "--") + b + "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
            std::to_string(start + 999) + "/1048576\r\nContent-Type: " + kText + "\r\n\r\n" +
            big.substr(start, 1000);
  }
  body += "\r\n--" + b + "--\r\n";
  size_t split = multi.find("\r\n\r\n");
  // Without this stop, npos + 4 would wrap round to 3 and the body comparison would start inside
  // the status line.
  ASSERT_NE(split, std::string::npos);
  EXPECT_TRUE(multi.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_NE(multi.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  // Compared as a plain truth value so that a mismatch does not print two bodies of more than
  // 64000 bytes.
  EXPECT_TRUE(multi.substr(split + 4) == body);
  // If the first reply had sent more or fewer bytes than its Content-Length, this one would not
  // begin at its status line.
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next.substr(0, 200);
  EXPECT_TRUE(next.ends_with("\r\n\r\n" + kLetters));
}

}  // namespace
}  // namespace e2e
