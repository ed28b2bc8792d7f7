/*
 * Runs the static file responders against a real directory tree and compares status, headers and
 * body of their replies. Each fixture test gets a fresh tree with one fixed time on its entries,
 * so date headers can be compared exactly, and the tree is removed afterwards. Requests are built
 * in memory and go to serveTree through tree(), or straight to serveFile; no socket is involved.
 * Since a file body is a list of pieces and not a string, bodyOf() puts the bytes together before
 * they are compared.
 */
#include "http/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace quippa::http {
namespace {

namespace fs = std::filesystem;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// kOlder and kNewer lie one second to either side, the smallest step an HTTP date can express, so
// the condition tests sit right at the edge of each comparison.
constexpr const char* kTime = "Tue, 14 Nov 2023 22:13:20 GMT";  // the fixture's file times
constexpr const char* kOlder = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kNewer = "Tue, 14 Nov 2023 22:13:21 GMT";
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";

// Header names and values are held as views, so the text behind them has to outlive the request;
// literals and the constants above do.
Request request(std::string path,
                std::vector<std::pair<std::string_view, std::string_view>> hs = {},
                std::string_view method = "GET") {
  Request r;
  r.method = method;
  r.path = std::move(path);
  r.headers.list = std::move(hs);
  return r;
}

// The file body of `r`, or null.
const FileBody* fileOf(const Reply& r) { return std::get_if<FileBody>(&r.body); }

// The pieces of `r`'s file body; none for another body.
const std::vector<BodyPiece>& piecesOf(const Reply& r) {
  // Static because the function returns a reference: a local empty vector would be gone before the
  // caller looked at it. For a file body the reference lives only as long as `r`.
  static const std::vector<BodyPiece> kNone;
  return fileOf(r) ? fileOf(r)->pieces : kNone;
}

// The bytes the server would send for `r`'s body.
std::string bodyOf(const Reply& r) {
  if (!fileOf(r)) return r.text();
  std::string out;
  for (const BodyPiece& p : piecesOf(r)) {
    // A negative offset marks a piece whose bytes are in `text`; any other offset names a span of
    // the open file.
    if (p.offset < 0) {
      out += p.text;
      continue;
    }
    std::string buf(p.length, '\0');
    // pread takes its own offset and leaves the descriptor's position alone, so a body can be put
    // together more than once. A short read fails the test here.
    EXPECT_EQ(::pread(fileOf(r)->file.get(), buf.data(), p.length, p.offset),
              static_cast<ssize_t>(p.length));
    out += buf;
  }
  return out;
}

// A static tree below a scratch directory, every time set to 1700000000.5 (the half second shows
// that comparisons go by whole seconds), and a file beside the tree that must stay out of reach.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quippa-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    put("../secret", "outside");
    put("a.txt", kLetters);
    // The length is passed because the first byte is a NUL, which would end a C string. Neither
    // this name nor "note" has an extension, so the expected types, octet-stream here and
    // text/plain there, have to come from the content.
    put("blob", std::string("\x00\x01\x02 binary", 10));
    put("note", "plain words\n");
    put("sub/x.css", "p{}");
    put("withindex/index.html", "<p>hi</p>");
    put("idxdir/index.html/inner", "");
    // The names below exercise the listing: capitals against small letters, a space, characters
    // special to HTML, and a colon.
    put("list/Zeta", "");
    put("list/a b", "");
    put("list/a<b&c", "");
    put("list/c:d", "");
    put("list/dir/f", "");
    // The target is relative to the link's own directory, so this points to list/dir.
    fs::create_directory_symlink("dir", root_ + "/list/link");
    // In a relative Location these two names would be misread if sent as they are: "c:" as a
    // scheme, "?dir" as a query.
    fs::create_directory(root_ + "/c:dir");
    fs::create_directory(root_ + "/q?dir");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo.txt").c_str(), 0644), 0);
    // Stamping comes last, since adding an entry renews the time of its directory. The walk does
    // not descend into the symlink, and setting times does not open the FIFOs, so it cannot block
    // on them.
    for (auto& e : fs::recursive_directory_iterator(base_)) stamp(e.path());
    stamp(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes a file at `rel` below the root and makes missing directories on the way. It returns
  // void because the ASSERT macros require that; a failed one leaves this helper only, not its
  // caller.
  void put(const std::string& rel, std::string_view content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  static void stamp(const fs::path& p) {
    // Access time first, then modification time. AT_SYMLINK_NOFOLLOW stamps a link itself and not
    // its target.
    struct timespec ts[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  Reply tree(const Request& req) { return serveTree(req, root_, req.path); }

  std::string base_, root_;
};

TEST_F(Files, SendsAWholeFile) {
  // The lists are compared whole, so an extra, missing or reordered header fails as well.
  const HeaderList want = {{"Accept-Ranges", "bytes"},
                           {"Content-Length", "26"},
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"Last-Modified", kTime}};
  // The method does not choose the reply: HEAD gets the same headers and even the same file piece
  // as GET, and headOnly alone sets it apart.
  for (std::string_view method : {"GET", "HEAD", "POST", "DELETE"}) {
    Reply r = tree(request("/a.txt", {}, method));
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.headers, want) << method;
    EXPECT_EQ(r.headOnly, method == "HEAD");
    ASSERT_TRUE(fileOf(r));
    ASSERT_EQ(piecesOf(r).size(), 1u);
    EXPECT_EQ(bodyOf(r), kLetters);
  }
  Reply css = tree(request("/sub/x.css"));
  EXPECT_EQ(*css.find("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(*tree(request("/blob")).find("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*tree(request("/note")).find("Content-Type"), "text/plain; charset=utf-8");
}

// A time of 0 counts as unknown: no Last-Modified is sent and the date conditions do not apply.
// Taken as a real time, 1970 would be before the If-Modified-Since date and the reply would be
// 304, not 200.
TEST_F(Files, EpochFileHasNoLastModified) {
  struct timespec ts[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), ts, 0), 0);
  Reply r =
      tree(request("/a.txt", {{"If-Modified-Since", kTime}, {"If-Unmodified-Since", kOlder}}));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.find("Last-Modified"), nullptr);
}

// These files have no entity tag, so in If-Match and If-None-Match only "*" can match. A tag
// condition also switches off its date counterpart: a non-matching If-None-Match next to kTime
// gives 200, though kTime alone gives 304. When If-None-Match does match, GET and HEAD get 304 and
// POST gets 412.
TEST_F(Files, Preconditions) {
  struct Case {
    std::string_view method;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    unsigned want;
  };
  // All three HTTP date forms are read. A date that cannot be read is passed over as if the field
  // were absent, so "yesterday" and "never" both lead to 200.
  const Case cases[] = {
      {"GET", {{"If-Modified-Since", kTime}}, 304},
      {"GET", {{"If-Modified-Since", kNewer}}, 304},
      {"GET", {{"If-Modified-Since", kOlder}}, 200},
      {"GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"HEAD", {{"If-Modified-Since", kTime}}, 304},
      {"POST", {{"If-Modified-Since", kTime}}, 200},
      {"GET", {{"If-Unmodified-Since", kOlder}}, 412},
      {"GET", {{"If-Unmodified-Since", kTime}}, 200},
      {"GET", {{"If-Unmodified-Since", "never"}}, 200},
      {"PUT", {{"If-Unmodified-Since", kOlder}}, 412},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "W/\"abc\", *"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kOlder}}, 200},
      {"GET", {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", " \"x\", *"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kTime}}, 200},
      {"GET", {{"If-Modified-Since", kTime}, {"Range", "bytes=0-1"}}, 304},
  };
  for (const Case& c : cases) {
    Reply r = tree(request("/a.txt", c.headers, c.method));
    // Each case needs at least one header, since the label reads the first.
    std::string label = std::string(c.method) + " " + std::string(c.headers[0].first) + ": " +
                        std::string(c.headers[0].second);
    EXPECT_EQ(r.status, c.want) << label;
    if (c.want != 200) {
      // 304 and 412 keep only "Last-Modified": no content type, no length, no body.
      EXPECT_EQ(r.headers, (HeaderList{{"Last-Modified", kTime}})) << label;
      EXPECT_EQ(bodyOf(r), "") << label;
      EXPECT_FALSE(fileOf(r)) << label;
    }
  }
}

// If-Range lets the range stand only when it names the file's own time; an older date, a tag or
// unreadable text gets the whole file. It has no say for POST, where the older date still yields
// 206. Where it does fail, the Range is dropped before its syntax matters, so "bytes=x" gives 200.
TEST_F(Files, SingleRanges) {
  struct Case {
    std::string_view method;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", {{"Range", "bytes=0-9"}}, 206, "abcdefghij"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "xyz"},
      {"GET", {{"Range", "bytes=20-"}}, 206, "uvwxyz"},
      {"GET", {{"Range", "bytes=0-25,0-0"}}, 200, kLetters},  // 27 bytes asked of 26
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", kTime}}, 206, "ab"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", kOlder}}, 200, kLetters},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200, kLetters},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, 200, kLetters},
      {"POST", {{"Range", "bytes=0-1"}, {"If-Range", kOlder}}, 206, "ab"},
      {"GET", {{"Range", "bytes=x"}, {"If-Range", kOlder}}, 200, kLetters},
  };
  for (const Case& c : cases) {
    Reply r = tree(request("/a.txt", c.headers, c.method));
    std::string label = std::string(c.method) + " " + std::string(c.headers[0].second);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(bodyOf(r), c.body) << label;
    EXPECT_EQ(*r.find("Content-Length"), std::to_string(c.body.size())) << label;
    EXPECT_EQ(*r.find("Accept-Ranges"), "bytes") << label;
  }
  // The length is that of the part, 10, and not that of the file, even when no body will be sent.
  Reply r = tree(request("/a.txt", {{"Range", "bytes=0-9"}}, "HEAD"));
  EXPECT_EQ(r.headers, (HeaderList{{"Accept-Ranges", "bytes"},
                                   {"Content-Length", "10"},
                                   {"Content-Range", "bytes 0-9/26"},
                                   {"Content-Type", "text/plain; charset=utf-8"},
                                   {"Last-Modified", kTime}}));
  EXPECT_TRUE(r.headOnly);
}

TEST_F(Files, MultipleRangesStreamFromTheFile) {
  Reply r = tree(request("/a.txt", {{"Range", "bytes=0-1,10-10,-2"}}));
  EXPECT_EQ(r.status, 206u);
  std::smatch m;
  std::string ctype = *r.find("Content-Type");
  // The boundary differs from reply to reply, so it is taken from the header and then used to
  // build the expected body.
  ASSERT_TRUE(
      std::regex_match(ctype, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
      << ctype;
  std::string b = m[1];
  // Offsets count from 0 and both ends are included: 10-10 is the single letter "k", and "-2" asks
  // for the last two of 26 bytes, 24-25.
  std::string want =
      "--" + b +
      "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
      "\r\n--" + b +
      "\r\nContent-Range: bytes 10-10/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nk" +
      "\r\n--" + b +
      "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz" +
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(r), want);
  EXPECT_EQ(*r.find("Content-Length"), std::to_string(want.size()));
  // The ranges are file pieces, never copies of the file's bytes.
  ASSERT_EQ(piecesOf(r).size(), 7u);
  // Framing text and file spans take turns, with text first and last: three ranges make 4 + 3 = 7
  // pieces, the spans at 1, 3 and 5.
  for (size_t i = 1; i < 7; i += 2) EXPECT_GE(piecesOf(r)[i].offset, 0);
  EXPECT_NE(*tree(request("/a.txt", {{"Range", "bytes=0-1,3-4"}})).find("Content-Type"), ctype);
}

TEST_F(Files, UnsatisfiableRanges) {
  Reply r = tree(request("/a.txt", {{"Range", "bytes=1-0"}}));
  EXPECT_EQ(r.status, 416u);
  EXPECT_EQ(r.text(), "invalid range\n");
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"},
                                   {"X-Content-Type-Options", "nosniff"},
                                   {"Last-Modified", kTime}}));
  r = tree(request("/a.txt", {{"Range", "bytes=26-,99-100"}}));
  EXPECT_EQ(r.status, 416u);
  EXPECT_EQ(r.text(), "invalid range: failed to overlap\n");
  EXPECT_EQ(*r.find("Content-Range"), "bytes */26");
}

TEST_F(Files, Redirects) {
  struct Case {
    std::string path;
    std::string_view query;
    std::string location;
  };
  // Locations are relative to the requested URL. "/a.txt/" needs "../a.txt" because its final
  // slash makes the base one level deeper, while "/sub" needs "sub/" because its base is "/". The
  // "./" before "c:dir/" keeps "c" from being read as a scheme.
  const Case cases[] = {
      {"/index.html", "", "./"},
      {"/sub/index.html", "", "./"},
      {"/missing/index.html", "a=1", "./?a=1"},  // before the file system is asked
      {"/sub", "", "sub/"},
      {"/sub", "a=1&b", "sub/?a=1&b"},
      {"/a.txt/", "", "../a.txt"},
      {"/sub/x.css/", "q", "../x.css?q"},
      {"/c:dir", "", "./c:dir/"},
      {"/q?dir", "", "q%3Fdir/"},
  };
  for (const Case& c : cases) {
    Request req = request(c.path);
    req.rawQuery = c.query;
    Reply r = tree(req);
    EXPECT_EQ(r.status, 301u) << c.path;
    EXPECT_EQ(r.headers, (HeaderList{{"Location", c.location}})) << c.path;
    EXPECT_EQ(bodyOf(r), "") << c.path;
  }
  Request lone = request("/sub");
  lone.hasQuery = true;  // "?" with nothing after it is not carried over
  EXPECT_EQ(*tree(lone).find("Location"), "sub/");
}

TEST_F(Files, NothingOutsideTheRootOrPastANul) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  // The file "secret" does exist beside the root, so a path that climbed out would show as 200
  // with "outside". The NUL case passes its length, 11, because a name cut at the NUL would be
  // "/a.txt", which exists as well.
  const Case cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/a.txt/x", 404, "404 page not found\n"},  // below a regular file
      {"/../secret", 404, "404 page not found\n"},
      {"/sub/../../secret", 404, "404 page not found\n"},
      {"/../../../../../../../../etc/passwd", 404, "404 page not found\n"},
      {std::string("/a.txt\0.png", 11), 404, "404 page not found\n"},
      {"/" + std::string(5000, 'n'), 404, "404 page not found\n"},  // a name too long for any file
  };
  for (const Case& c : cases) {
    Reply r = tree(request(c.path));
    // Labels are cut to 40 characters on account of the 5000-letter name.
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 40);
    EXPECT_EQ(r.text(), c.body) << c.path.substr(0, 40);
    EXPECT_FALSE(fileOf(r));
  }
  // Cleaning keeps ".." inside the tree: "/sub/../a.txt" is the tree's own a.txt.
  EXPECT_EQ(bodyOf(tree(request("/sub/../a.txt"))), kLetters);
}

TEST_F(Files, DirectoryListing) {
  Reply r = tree(request("/list/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers,
            (HeaderList{{"Content-Type", "text/html; charset=utf-8"}, {"Last-Modified", kTime}}));
  // Entries are sorted by byte value, so "Zeta" comes before "a b". The href is percent-escaped
  // and then HTML-escaped: "<" becomes "%3C", while "&" passes the first step and becomes "&amp;"
  // in the second. The visible text gets the HTML step alone. The symlink has no trailing slash
  // although it leads to a directory, since the entry's own type decides.
  EXPECT_EQ(r.text(),
            "<pre>\n"
            "<a href=\"Zeta\">Zeta</a>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"a%3Cb&amp;c\">a&lt;b&amp;c</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"link\">link</a>\n"
            "</pre>\n");
  EXPECT_FALSE(r.headOnly);
  EXPECT_TRUE(tree(request("/list/", {}, "HEAD")).headOnly);
  // The link placed in the tree is followed when asked for.
  EXPECT_EQ(tree(request("/list/link/")).text(), "<pre>\n<a href=\"f\">f</a>\n</pre>\n");

  // The 304 for a listing has no headers at all, unlike that for a file, which keeps
  // Last-Modified.
  Reply same = tree(request("/list/", {{"If-Modified-Since", kTime}}));
  EXPECT_EQ(same.status, 304u);
  EXPECT_TRUE(same.headers.empty());
  EXPECT_EQ(tree(request("/list/", {{"If-Modified-Since", kOlder}})).status, 200u);
  EXPECT_EQ(tree(request("/list/", {{"If-Modified-Since", kTime}}, "POST")).status, 200u);
}

TEST_F(Files, DirectoryIndexPage) {
  Reply r = tree(request("/withindex/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*r.find("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyOf(r), "<p>hi</p>");
  // An "index.html" that is a directory is no page: the outer directory is listed.
  EXPECT_EQ(tree(request("/idxdir/")).text(),
            "<pre>\n<a href=\"index.html/\">index.html/</a>\n</pre>\n");
}

// A FIFO opens without waiting for a writer and is refused as unreadable, whatever its name.
TEST_F(Files, FifosNeverBlock) {
  // The ".txt" name could settle a content type without any read, so the pair shows that the
  // refusal does not hang on looking at the content.
  for (const char* path : {"/fifo", "/fifo.txt"}) {
    Reply r = tree(request(path));
    EXPECT_EQ(r.status, 500u) << path;
    EXPECT_EQ(r.text(), "500 Internal Server Error\n") << path;
    EXPECT_TRUE(piecesOf(r).empty()) << path;
  }
}

TEST_F(Files, EmptyRootIsTheWorkingDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(root_);
  Reply r = serveTree(request("/a.txt"), "", "/a.txt");
  Reply up = serveTree(request("/../secret"), "", "/../secret");
  // The working directory belongs to the whole process, so it is put back before any check. The
  // body can still be read afterwards, as the reply holds an open descriptor and not a relative
  // path.
  fs::current_path(old);
  EXPECT_EQ(bodyOf(r), kLetters);
  EXPECT_EQ(up.status, 404u);
}

TEST_F(Files, UnreadableDirectoryIsLogged) {
  std::string logPath = base_ + "/log";
  int logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(logFd, 0);
  log::setOutput(logFd, "[t] ");
  // A regular file's descriptor makes the directory read fail for any user, whereas missing
  // permissions would not stop root.
  int fd = ::open((root_ + "/a.txt").c_str(), O_RDONLY);
  Reply r = internal::dirList(fd, "root/a.txt");
  ::close(fd);
  // Logging goes back to standard error before the checks, so that later tests do not write to a
  // closed descriptor. The drain comes before the read below, which needs the message to be in the
  // file.
  log::setOutput(2, "");
  log::drain(std::chrono::seconds(5));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.text(), "Error reading directory\n");
  // Zeroed and read one byte short, so the text ends in a NUL and can be viewed as a string.
  char buf[512] = {};
  ASSERT_GT(::pread(logFd, buf, sizeof buf - 1, 0), 0);
  ::close(logFd);
  EXPECT_TRUE(std::string_view(buf).ends_with(
      " http: error reading directory: readdirent root/a.txt: not a directory\n"))
      << buf;
}

TEST_F(Files, SingleFileResponder) {
  Reply r = serveFile(request("/"), root_ + "/withindex/index.html");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*r.find("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyOf(r), "<p>hi</p>");
  EXPECT_EQ(serveFile(request("/"), root_ + "/missing/index.html").status, 404u);
  // A named directory: its own index.html, else its listing; no trailing-slash redirects here.
  EXPECT_EQ(bodyOf(serveFile(request("/"), root_ + "/withindex")), "<p>hi</p>");
  EXPECT_EQ(serveFile(request("/"), root_ + "/sub").text(),
            "<pre>\n<a href=\"x.css\">x.css</a>\n</pre>\n");
  EXPECT_EQ(serveFile(request("/"), root_ + "/a.txt/").status, 404u);  // a file named with "/"
  // The request path does not choose the file here, but it is still checked: ".." as a whole
  // segment is refused, while "..x" is an ordinary name.
  r = serveFile(request("/a/../b"), root_ + "/a.txt");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.text(), "invalid URL path\n");
  EXPECT_EQ(serveFile(request("/a/..x/b"), root_ + "/a.txt").status, 200u);
  // The redirect goes by the request path ending in "/index.html", even though the file to be
  // served is a.txt.
  r = serveFile(request("/x/index.html"), root_ + "/a.txt");
  EXPECT_EQ(r.headers, (HeaderList{{"Location", "./"}}));
  EXPECT_EQ(serveFile(request("/", {{"If-Modified-Since", kTime}}), root_ + "/a.txt").status, 304u);
}

}  // namespace
}  // namespace quippa::http
