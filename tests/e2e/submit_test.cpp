#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

const std::string urlType = "application/x-www-form-urlencoded";
const std::string frontPage =
    "<!DOCTYPE html><html><body><form method=post action=/></form></body></html>\n";

// Handed to Server as its set-up step, so that the template is there before the first request.
void withFrontPage(const ScratchDir& d) { d.write("tmpl/index.html", frontPage); }

// A POST of `body` to `target`; `headers` are extra header lines, each ending in "\r\n".
std::string post(const Server& s, std::string_view body, std::string_view contentType,
                 std::string_view headers = "", std::string_view target = "/") {
  std::string req =
      fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n",
                  target, body.size());
  if (!contentType.empty()) req += fmt::format("Content-Type: {}\r\n", contentType);
  req += std::string(headers) + "\r\n" + std::string(body);
  return s.exchange(req);
}

std::string headerOf(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return m[1];
  return "";
}

// The log without its prefixes and time stamps.
std::string bareLog(const Server& s) {
  return std::regex_replace(
      s.log(), std::regex(R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"), "");
}

// The ID of a plain link reply, or empty.
std::string linkId(const std::string& reply, const std::string& host = "localhost") {
  // The whole body must be the link and a line break, so an HTML page or an error text gives "".
  // That makes a non-empty ID a check of the reply's form too. The host is part of the pattern:
  // callers must escape its dots.
  std::smatch m;
  std::string body = bodyOf(reply);
  if (std::regex_match(body, m, std::regex("http://" + host + "/([0-9a-f]{16})\n"))) return m[1];
  return "";
}

// The fraction may be missing, has at most nine digits and never ends in 0: ".5" matches, ".50"
// does not. The m= part has exactly nine decimals.
const std::regex timeText(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})");

TEST(Submit, UrlEncodedPasteGetsItsLinkAndIsStored) {
  Server s;
  std::string reply =
      post(s, "title=Hello+there&lang=c%2B%2B&paste=int+main()%3B%0A&title=second", urlType);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(headerOf(reply, "Content-Type"), "text/plain; charset=utf-8");
  std::string id = linkId(reply);
  ASSERT_FALSE(id.empty()) << reply;

  std::string file = s.dir().read("pastes/" + id);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      file, m,
      std::regex("# Title: Hello there\n# Date: ([^\n]*)\n# Language: c\\+\\+\nint main\\(\\);\n")))
      << file;
  std::string date = m[1];
  EXPECT_TRUE(std::regex_match(date, timeText)) << date;

  std::string log = bareLog(s);
  // The text's line break is logged escaped, so the record keeps to its own two lines.
  std::string want =
      fmt::format("   title: Hello there\npaste: int main();\\n\n   ID: {}; err: <nil>\n", id);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(Received new POST from 127\.0\.0\.1:\d+\n)")))
      << log;
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_LT(log.find("Received new POST"), log.find("  `-- hash: "));
  EXPECT_LT(log.find("  `-- saving new paste to : ./pastes/" + id), log.find(want));
}

// Without the text in the log, the record gives the stored size (after the cut to max_size).
TEST(Submit, LogWithoutPasteText) {
  Server s("log_paste_text=false\nmax_size=6\n");
  std::string id = linkId(post(s, "title=T&paste=secret+words", urlType));
  ASSERT_FALSE(id.empty());
  std::string log = bareLog(s);
  EXPECT_NE(log.find(fmt::format("   title: T\npaste: (6 bytes)\n   ID: {}; err: <nil>\n", id)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(s.dir().read("pastes/" + id).find("\nsecret"), std::string::npos);
}

// Several submissions pipelined on one keep-alive connection, a view of each after them on the
// same connection: answered in order and whole, since the connection carries on from the thread
// that stored the paste.
TEST(Submit, PipelinedSubmissionsOnOneConnectionAreAnsweredInOrder) {
  Server s;
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  std::string batch;
  for (int i = 0; i < 5; ++i) {
    std::string body = fmt::format("title=t{}&paste=content+{}", i, i);
    batch += fmt::format(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", urlType,
        body.size(), body);
  }
  ASSERT_TRUE(sendAll(fd, batch));
  std::string pending;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    std::string reply = readReply(fd, pending);
    ids.push_back(linkId(reply));
    ASSERT_FALSE(ids.back().empty()) << i << ": " << reply;
    EXPECT_TRUE(s.dir().read("pastes/" + ids.back()).ends_with(fmt::format("content {}", i)));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sendAll(
        fd, fmt::format("GET /{}/raw HTTP/1.1\r\nHost: x\r\n\r\n", ids[static_cast<size_t>(i)])));
    std::string reply = readReply(fd, pending);
    EXPECT_NE(bodyOf(reply).find(fmt::format("content {}\n</code>", i)), std::string::npos)
        << reply;
  }
  ::close(fd);
}

TEST(Submit, DateFollowsTheZoneSetting) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  Server s;
  ::unsetenv("TZ");
  std::string id = linkId(post(s, "paste=x", urlType));
  ASSERT_FALSE(id.empty());
  std::string file = s.dir().read("pastes/" + id);
  EXPECT_TRUE(std::regex_search(
      file, std::regex(
                R"(\n# Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0530 IST m=\+\d+\.\d{9}\n)")))
      << file;
}

TEST(Submit, ShowPicksTheHtmlLinkPage) {
  Server s("server_name=paste.example:8080\n");
  std::string reply = post(s, "paste=x&show=1", urlType);
  std::smatch m;
  std::string body = bodyOf(reply);
  ASSERT_TRUE(
      std::regex_match(body, m,
                       std::regex("<html><body>Link: <a "
                                  "href='http://paste\\.example:8080/([0-9a-f]{16})'>http://"
                                  "paste\\.example:8080/([0-9a-f]{16})</a></body></html>")))
      << reply;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(headerOf(reply, "Content-Type"), "text/html; charset=utf-8");
  for (std::string show : {"show=true", "show=1+", "show=01", "show="}) {
    reply = post(s, "paste=x&" + show, urlType);
    EXPECT_FALSE(linkId(reply, "paste\\.example:8080").empty()) << show << ": " << reply;
  }
  // ";" separates pairs as "&" does.
  EXPECT_TRUE(bodyOf(post(s, "paste=y;show=1", urlType)).starts_with("<html>"));
}

TEST(Submit, ContentIsCutToMaxSize) {
  struct Case {
    std::string maxSize, paste, stored;
  } cases[] = {
      {"5", "abcdefgh", "abcde"}, {"5", "abc", "abc"}, {"2", "%C3%A9t%C3%A9", "\xc3\xa9"},
      {"1", "%C3%A9", "\xc3"},  // bytes are counted, so a character may be split
      {"0", "abc", ""},
  };
  for (auto& c : cases) {
    Server s("max_size=" + c.maxSize + "\n");
    std::string id = linkId(post(s, "title=t&paste=" + c.paste, urlType));
    ASSERT_FALSE(id.empty()) << c.maxSize;
    std::string file = s.dir().read("pastes/" + id);
    EXPECT_TRUE(file.ends_with("\n# Language: \n" + c.stored)) << file;
    EXPECT_EQ(file.size(), file.rfind("# Language: \n") + 13 + c.stored.size());
    EXPECT_NE(bareLog(s).find("   title: t\npaste: " + c.stored + "\n"), std::string::npos)
        << bareLog(s);
  }
}

TEST(Submit, UndecodableSubmissionsGetTheFrontPage) {
  Server s("", withFrontPage);
  std::string front =
      normalizeDate(s.exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_NE(front.find(frontPage), std::string::npos) << front;
  struct Case {
    const char* what;
    std::string body, type, target;
  } cases[] = {
      {"malformed escape in one pair", "title=ok&paste=%zz", urlType, "/"},
      {"malformed query escape", "paste=p", urlType, "/?a=%4"},
      {"malformed media type", "paste=p", "text/", "/"},
      {"repeated parameter", "paste=p", urlType + "; charset=a; charset=b", "/"},
      {"body over 10 MiB", "paste=" + std::string(10 << 20, 'x'), urlType, "/"},
  };
  for (auto& c : cases) {
    std::string reply = normalizeDate(post(s, c.body, c.type, "", c.target));
    EXPECT_EQ(reply, front) << c.what;
  }
  EXPECT_EQ(bareLog(s).find("Received new POST"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
}

TEST(Submit, OnlyTheBodyGivesFields) {
  Server s;
  // No body and no type: the first step passes with no fields, so an empty paste is stored.
  std::string id = linkId(
      s.exchange("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_FALSE(id.empty());
  std::string file = s.dir().read("pastes/" + id);
  EXPECT_TRUE(std::regex_match(file, std::regex("# Title: \n# Date: [^\n]+\n# Language: \n")))
      << file;

  id = linkId(post(s, "paste=p", urlType, "", "/?title=fromquery&paste=q"));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(s.dir().read("pastes/" + id).starts_with("# Title: \n"))
      << s.dir().read("pastes/" + id);
  EXPECT_TRUE(s.dir().read("pastes/" + id).ends_with("\np"));
}

std::string part(std::string_view name, std::string_view value, std::string_view extra = "") {
  return fmt::format("--BoUnD\r\nContent-Disposition: form-data; name=\"{}\"\r\n{}\r\n{}\r\n", name,
                     extra, value);
}
const std::string mpType = "multipart/form-data; boundary=BoUnD";
const std::string mpEnd = "--BoUnD--\r\n";

TEST(Submit, MultipartFields) {
  Server s;
  std::string body =
      part("title", "T") + part("lang", "go", "Content-Type: text/plain; charset=utf-8\r\n") +
      part("paste", "a=3Db=\r\nc", "Content-Transfer-Encoding: quoted-printable\r\n") +
      "--BoUnD\r\nContent-Disposition: form-data; name=\"title\"; "
      "filename=\"t.txt\"\r\n\r\nfile\r\n" +
      part("show", "1") + mpEnd;
  // A malformed query escape fails only the first step.
  std::string reply = post(s, body, mpType, "Expect: 100-continue\r\n", "/?x=%zz");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << reply;
  std::smatch m;
  std::string page = bodyOf(reply.substr(reply.find("HTTP/1.1 200")));
  ASSERT_TRUE(std::regex_search(page, m, std::regex("http://localhost/([0-9a-f]{16})'"))) << reply;
  std::string file = s.dir().read("pastes/" + std::string(m[1]));
  EXPECT_TRUE(
      std::regex_match(file, std::regex("# Title: T\n# Date: [^\n]+\n# Language: go\na=bc")))
      << file;

  // Malformed or too large multipart fails only the second step: an empty paste is stored.
  for (std::string bad : {part("paste", "p") + "--BoUnD--junk\r\n",
                          part("paste", std::string((10 << 20) + 8193, 'x')) + mpEnd}) {
    std::string id = linkId(post(s, bad, mpType));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(s.dir().read("pastes/" + id).ends_with("# Language: \n"));
  }
}

// A store that fails is answered 503, with its text: the client may try again. A body cut short
// is answered the same.
const std::string kStoreFailed =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
    "Content-Length: 31\r\nConnection: close\r\n\r\ncannot store the paste...sorry\n";

// A file named "paste", as `curl -F paste=@notes.py`, httpie and Python's requests upload one, is
// the paste when no ordinary field gives it: its bytes exactly, up to max_size. Other files are
// dropped.
TEST(Submit, FileUploadedAsPasteIsThePaste) {
  Server s;
  auto upload = [](std::string_view name, std::string_view bytes) {
    return fmt::format(
        "--BoUnD\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"notes.py\"\r\n"
        "Content-Type: text/x-python\r\n\r\n{}\r\n",
        name, bytes);
  };
  std::string big;
  for (size_t i = 0; big.size() < (2900 << 10); ++i) big += fmt::format("line {}\n", i);  // 2.9 MB
  struct Case {
    const char* what;
    std::string body, want;
  } cases[] = {
      {"line feeds", part("title", "T") + upload("paste", "print(1)\nprint(2)\n") + mpEnd,
       "print(1)\nprint(2)\n"},
      {"carriage returns", upload("paste", "a\r\nb\r\n") + mpEnd, "a\r\nb\r\n"},
      {"empty file", upload("paste", "") + mpEnd, ""},
      {"past max_size", upload("paste", big) + mpEnd, big.substr(0, 4096)},
      {"field first", part("paste", "field") + upload("paste", "file") + mpEnd, "field"},
      {"field after", upload("paste", "file") + part("paste", "field") + mpEnd, "field"},
      {"another name", upload("attachment", "file") + mpEnd, ""},
  };
  for (auto& c : cases) {
    std::string reply = post(s, c.body, mpType);
    std::string id = linkId(reply);
    ASSERT_FALSE(id.empty()) << c.what << ": " << reply.substr(0, 300);
    std::string file = s.dir().read("pastes/" + id);
    EXPECT_TRUE(file.ends_with("# Language: \n" + c.want)) << c.what << ": " << file.substr(0, 300);
  }
}

// A body that ends before its declared length or its last chunk is never stored, and never taken
// for a form: wherever the decoders stopped reading, the rest must arrive.
// What the decoders leave of a body is read up to a bound, not to any declared length: a longer
// rest gets its answer at once (the front page after a form, 415 for a type no decoder reads) and
// the connection closes, with most of the body never sent.
TEST(Submit, RestOfBodyPastTheBoundGetsTheFrontPageAndCloses) {
  Server s("", withFrontPage);
  const std::string octets = "application/octet-stream";
  for (std::string type : {octets, mpType}) {
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    std::string body = type == mpType ? part("paste", "p") + mpEnd : std::string();
    body += std::string((1 << 20) + 100000, 'x');
    sendAll(fd, fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: "
                            "100000000000\r\n\r\n",
                            type) +
                    body);
    std::string reply = readAll(fd);  // ends when the server closes
    ::close(fd);
    if (type == octets) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 415 Unsupported Media Type\r\n"))
          << reply.substr(0, 200);
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << type << reply.substr(0, 200);
      EXPECT_NE(reply.find(frontPage), std::string::npos) << type;
    }
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << type;
  }
  // A rest past the bound but short enough to drop after the reply (up to 256 KiB more), sent
  // whole in chunks (no length says how much is left) on a connection that asked to stay open: it
  // closes all the same.
  for (std::string type : {octets, mpType}) {
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    std::string body = type == mpType ? part("paste", "p") + mpEnd : std::string();
    body += std::string((1 << 20) + 100000, 'x');
    auto start = std::chrono::steady_clock::now();
    sendAll(
        fd,
        fmt::format(
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n"
            "{:x}\r\n",
            type, body.size()) +
            body + "\r\n0\r\n\r\n");
    std::string reply = readAll(fd, 4000);
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
        << type;  // closed, not idle
    EXPECT_TRUE(reply.starts_with(type == octets ? "HTTP/1.1 415 " : "HTTP/1.1 200 OK\r\n"))
        << type << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << type;
  }
  EXPECT_EQ(bareLog(s).find("Received new POST"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
}

TEST(Submit, BodyCutShortStoresNothing) {
  Server s("", withFrontPage);
  const std::string whole = part("paste", "p") + mpEnd;
  struct Case {
    const char* what;
    std::string type, body;
    size_t missing;  // bytes declared but never sent
  } cases[] = {
      {"url-encoded", urlType, "title=t&paste=abc", 10},
      {"url-encoded over 10 MiB", urlType, "paste=" + std::string(10 << 20, 'x'), 1000},
      {"multipart in a part", mpType, whole.substr(0, 30), 10},
      {"multipart after its closing delimiter", mpType, whole, 10},
      {"a type no decoder reads", "application/octet-stream", "some text", 10},
      {"no type", "", "some text", 10},
      {"plain text", "text/plain", "some text", 10},
      {"JSON", "application/json", R"({"paste":"p"})", 10},
  };
  for (auto& c : cases) {
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    std::string head = fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n",
                                   c.body.size() + c.missing);
    if (!c.type.empty()) head += "Content-Type: " + c.type + "\r\n";
    sendAll(fd, head + "\r\n" + c.body);
    ::shutdown(fd, SHUT_WR);
    // A JSON post hears of it in JSON.
    const std::string want = c.type != "application/json"
                                 ? kStoreFailed
                                 : "HTTP/1.1 503 Service Unavailable\r\nContent-Type: "
                                   "application/json\r\nX-Content-Type-Options: nosniff\r\n"
                                   "Date: DATE\r\nContent-Length: 43\r\nConnection: "
                                   "close\r\n\r\n{\"error\":\"cannot store the paste...sorry\"}\n";
    EXPECT_EQ(normalizeDate(readAll(fd)), want) << c.what;
    ::close(fd);
  }
  // A chunked body cut before its last chunk.
  EXPECT_EQ(normalizeDate(s.exchange(
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: " +
                urlType + "\r\n\r\n7\r\npaste=p\r\n")),
            kStoreFailed);
  // A client that resets the connection gets no answer, and stores nothing either.
  int fd = s.connect();
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nContent-Type: " + urlType +
                  "\r\n\r\npaste=p");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bareLog(s).find("Received new POST"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
}

// A chunked body that breaks its framing is refused as a malformed head is; a size with leading
// zeros up to and past 16 digits, or with an extension, is read as usual.
TEST(Submit, ChunkFramingErrorsAreRefused) {
  Server s;
  auto chunked = [&](std::string_view chunks) {
    return s.exchange("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: " +
                      urlType + "\r\n\r\n" + std::string(chunks));
  };
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  for (std::string_view c : {"ffffffffffffffffff1\r\npaste=p\r\n0\r\n\r\n",
                             "7\r\npaste=pX0\r\n\r\n", "7x\r\npaste=p\r\n0\r\n\r\n"}) {
    EXPECT_EQ(chunked(c), bad) << c;
  }
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
  EXPECT_EQ(bareLog(s).find("Received new POST"), std::string::npos);
  for (std::string_view c : {"0000000000000007\r\npaste=p\r\n0\r\n\r\n",
                             "00000000000000000007;x=y\r\npaste=p\r\n0\r\n\r\n"}) {
    std::string id = linkId(chunked(c));
    ASSERT_FALSE(id.empty()) << c;
    EXPECT_TRUE(s.dir().read("pastes/" + id).ends_with("# Language: \np")) << c;
  }
}

// Points the server's temporary directory at a scratch directory (which then holds the server's
// own scratch directory too).
class SubmitUploads : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  size_t spillFiles() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("multipart-");
    return n;
  }
  // Waits a little for the server to finish with its files.
  bool noSpillFiles() const {
    for (int i = 0; i < 200; ++i) {
      if (spillFiles() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ScratchDir tmp_;
};

std::string filePart(size_t size) {
  return "--BoUnD\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         std::string(size, 'f') + "\r\n";
}

TEST_F(SubmitUploads, FilePartsOnDiskAreGoneAfterTheReply) {
  Server s;
  // A 3 MiB file beside a one-letter paste: the field is stored as usual, and the upload leaves
  // nothing behind.
  std::string reply = post(s, part("paste", "p") + filePart(3 << 20) + mpEnd, mpType);
  ASSERT_FALSE(linkId(reply).empty()) << reply;
  EXPECT_TRUE(noSpillFiles());
}

TEST_F(SubmitUploads, ClientGoneMidUploadStoresNothing) {
  Server s;
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  std::string body = part("paste", "p") + filePart(1 << 20);
  sendAll(fd, fmt::format(
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                  mpType, body.size() + 1000));
  sendAll(fd, body);
  // The file part is read and dropped, never written anywhere.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(spillFiles(), 0u);
  ::close(fd);
  EXPECT_TRUE(noSpillFiles());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
  EXPECT_EQ(bareLog(s).find("Received new POST"), std::string::npos);

  // A body cut short by the client's half-close is no paste either.
  fd = s.connect();
  sendAll(fd, fmt::format(
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                  mpType, body.size() + 1000) +
                  body);
  ::shutdown(fd, SHUT_WR);
  readAll(fd);
  ::close(fd);
  EXPECT_TRUE(noSpillFiles());
  EXPECT_TRUE(fs::is_empty(s.dir().path() + "/pastes"));
}

TEST(Submit, StoreFailureIsAnsweredWithItsText) {
  Server s("paste_dir=./missing\n");
  std::string reply = post(s, "title=t&paste=p", urlType);
  EXPECT_EQ(normalizeDate(reply), kStoreFailed);
  std::string log = bareLog(s);
  EXPECT_NE(log.find("   title: t\npaste: p\n   ID: ; err: cannot store the paste...sorry\n"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("Received new POST"), log.find("Cannot create the paste: ./missing/"));
}

TEST(Submit, StoreIntoReadOnlyDirectoryIs503) {
  Server s;
  const std::string dir = s.dir().path() + "/pastes";
  // Binding the directory onto itself makes it a mount of its own, which can then be made
  // read-only without touching the file system around it. Mode bits would not do, as they do not
  // hold back a server run as root.
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  // A second call is needed because the first bind ignores the read-only flag. If this one fails,
  // the mount has to be taken off before the test is skipped.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(dir.c_str(), MNT_DETACH);
    GTEST_SKIP() << "read-only remounts are not permitted here";
  }
  std::string reply = post(s, "title=t&paste=p", urlType);
  ::umount2(dir.c_str(), MNT_DETACH);
  // The mount is already gone here, so a failed check cannot leave it in the scratch directory.
  EXPECT_EQ(normalizeDate(reply), kStoreFailed);
  EXPECT_NE(bareLog(s).find("Cannot create the paste: ./pastes/"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir));
}

// Raises the soft thread limit of process `pid` to its hard one from a child running as `uid`,
// the process's own user; the child's exit status.
int raiseThreadLimitAs(uid_t uid, pid_t pid) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    rlimit lim{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) ::_exit(3);
    lim.rlim_cur = lim.rlim_max;
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A server out of threads fails the one job that needed a thread, not the process: the submission
// gets 503 and the connection closes, an offloaded view the 500 of a read failure, the failure is
// logged once for a burst, and the server answers the next requests; once threads can start again,
// the next job gets one. Root is not bound by RLIMIT_NPROC: the server runs as a user of its own
// (a user ID no process has), held to one or two threads.
TEST(Submit, OutOfThreadsFailsThatRequestOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/setpriv and /usr/bin/prlimit";
  }
  const std::string uid = std::to_string(61000 + ::getpid() % 4000);
  const std::string id = "00000000000000aa";
  auto setup = [&](const ScratchDir& d) {
    d.write("tmpl/paste.html", "{{CONTENT}}");
    d.write("pastes/" + id, "# Title: t\n# Date: d\n# Language: \nx");
    fs::permissions(d.path(), fs::perms::all);
    fs::permissions(d.path() + "/pastes", fs::perms::all);
  };
  struct Case {
    std::string name;
    std::vector<std::string> launcher;
  } cases[] = {
      // One loop on the main thread: the first pool thread is the one that fails.
      {"one thread",
       {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
        "/usr/bin/prlimit", "--nproc=1:4096", "/usr/bin/taskset", "-c", "0"}},
      // The loops get fewer threads than they would, and the pools none.
      {"two threads",
       {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
        "/usr/bin/prlimit", "--nproc=2:4096"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s("offload_file_io=true\n", setup, -1, c.launcher);
    for (int i = 0; i < 3; ++i) {
      std::string reply = normalizeDate(post(s, "paste=p", urlType));
      EXPECT_EQ(reply, kStoreFailed) << reply;
      std::string view = normalizeDate(s.exchange("GET /" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(view.starts_with("HTTP/1.1 500 ")) << view;
      EXPECT_TRUE(
          view.ends_with("\r\n\r\nread ./pastes/" + id + ": resource temporarily unavailable\n"))
          << view;
    }
    // The health check's file work runs on the loop instead.
    EXPECT_TRUE(s.exchange("GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 "));
    std::string log = bareLog(s);
    const std::string record =
        "Cannot start a thread for blocking work: create thread: resource temporarily unavailable";
    EXPECT_NE(log.find(record), std::string::npos) << log;
    EXPECT_EQ(log.find(record), log.rfind(record)) << log;  // once for the burst
    EXPECT_EQ(log.find("Received new POST"), std::string::npos) << log;
    // Threads again (raised by a process of that user: root may not touch another's limits here):
    // the next submission and view get theirs.
    ASSERT_EQ(raiseThreadLimitAs(static_cast<uid_t>(std::stoul(uid)), s.pid()), 0);
    EXPECT_FALSE(linkId(post(s, "paste=again", urlType)).empty());
    EXPECT_TRUE(
        s.exchange("GET /" + id + " HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(s.running());
    EXPECT_EQ(s.waitExit(0), -1);
  }
}

// A title holding line breaks cannot add header lines of its own: each CR and LF is stored as a
// blank, and the page shows the title as retrieve reads it back, up to its first ":".
TEST(Submit, LineBreaksInTitleAndLanguageStayInTheirLine) {
  Server s("", [](const ScratchDir& d) {
    d.write("tmpl/paste.html", "{{TITLE}}|{{DATE}}|{{LANGUAGE}}\n");
  });
  std::string id = linkId(
      post(s, "title=T%0A%23+Date%3A+1999-01-01+FORGED%0A%23+Language%3A+python&lang=c&paste=x",
           urlType));
  ASSERT_FALSE(id.empty());
  std::string file = s.dir().read("pastes/" + id);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(file, m,
                       std::regex("# Title: T # Date: 1999-01-01 FORGED # Language: python\n"
                                  "# Date: ([^\n]*)\n# Language: c\nx")))
      << file;
  std::string date = m[1];
  std::string page =
      normalizeDate(s.exchange("GET /" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\nT # Date|" + date + "|c\n")) << page;
  EXPECT_NE(bareLog(s).find("   title: T # Date: 1999-01-01 FORGED # Language: python\npaste: x\n"),
            std::string::npos);

  // The language alike, with a CR too.
  id = linkId(post(s, "title=t&lang=go%0D%0A%23+x&paste=y", urlType));
  ASSERT_FALSE(id.empty());
  file = s.dir().read("pastes/" + id);
  EXPECT_TRUE(
      std::regex_match(file, std::regex("# Title: t\n# Date: [^\n]*\n# Language: go  # x\ny")))
      << file;
}

}  // namespace
}  // namespace e2e
