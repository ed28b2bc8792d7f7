#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kId = "0123456789abcdef";

std::string get(const Server& s, const std::string& target) {
  return normalizeDate(s.exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
}

// The exact reply of the text view: the paste's bytes as plain text, shown or to be saved.
std::string textReply(const std::string& disposition, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\n"
         "Content-Disposition: " +
         disposition + "\r\nVary: Accept-Encoding\r\nDate: DATE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pasteFile(const std::string& lang, const std::string& content) {
  return "# Title: t\n# Date: 2026-01-02 03:04:05 +0000 UTC m=+1.000000000\n# Language: " + lang +
         "\n" + content;
}

// The content as the file holds it: CR, NUL, control bytes, markup and a missing last line end all
// come back unchanged, never re-read line by line nor sniffed.
TEST(TextView, SendsTheStoredBytesAsPlainText) {
  const std::string content = "first\r\nsecond\n\n<html><b>&amp;</b>\x01" + std::string(1, '\0') +
                              "\x1b[0m\r\n\xff\xfe no end";
  Server s("", [&](const ScratchDir& d) {
    d.write("pastes/" + kId, pasteFile("python", content));
    // Header lines ending in CRLF: the content starts after the third line feed all the same.
    d.write("pastes/crlfcrlfcrlfcrlf", "# Title: t\r\n# Date: d\r\n# Language: go\r\n\r\nbody\r\n");
    // Fewer than three lines: no content.
    d.write("pastes/short", "# Title: t\n# Date: d");
    d.write("pastes/empty", pasteFile("", ""));
  });
  EXPECT_EQ(get(s, "/" + kId + "/text"), textReply("inline", content));
  EXPECT_EQ(get(s, "/crlfcrlfcrlfcrlf/text"), textReply("inline", "\r\nbody\r\n"));
  EXPECT_EQ(get(s, "/crlfcrlfcrlfcrlf/text?download"),
            textReply("attachment; filename=\"t.go\"; filename*=UTF-8''t.go", "\r\nbody\r\n"));
  EXPECT_EQ(get(s, "/short/text"), textReply("inline", ""));
  EXPECT_EQ(get(s, "/empty/text"), textReply("inline", ""));

  // Logged as the bare view is: the bare ID.
  const std::regex record(
      R"(\]: [0-9/]{10} [0-9:.]{15} Received GET from 127\.0\.0\.1:\d+ for  ')" + kId + "'\n");
  EXPECT_TRUE(std::regex_search(s.log(), record)) << s.log();
}

TEST(TextView, LongContentIsSentWhole) {
  std::string content;
  for (int i = 0; content.size() < 70000; ++i) content += "line " + std::to_string(i) + "\r\n";
  Server s("max_size=65535\n",
           [&](const ScratchDir& d) { d.write("pastes/" + kId, pasteFile("sh", content)); });
  // HTTP/1.0: the body ends with the connection, so it is the rest of the reply.
  std::string r = s.exchange("GET /" + kId + "/text?download HTTP/1.0\r\n\r\n");
  size_t end = r.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << r;
  EXPECT_NE(
      r.substr(0, end).find(
          "\r\nContent-Disposition: attachment; filename=\"t.sh\"; filename*=UTF-8''t.sh\r\n"),
      std::string::npos)
      << r.substr(0, end);
  EXPECT_TRUE(r.substr(end + 4) == content) << r.size();
}

// The file name's extension comes from a fixed table of languages, never from the stored text; only
// a query pair named "download" asks for the download.
TEST(TextView, DownloadNamesTheFileFromAFixedTable) {
  struct Case {
    std::string lang, query, disposition;
  } cases[] = {
      {"python", "?download", "attachment; filename=\"t.py\"; filename*=UTF-8''t.py"},
      {"py", "?download=1", "attachment; filename=\"t.py\"; filename*=UTF-8''t.py"},
      {"javascript", "?a=b&download", "attachment; filename=\"t.js\"; filename*=UTF-8''t.js"},
      {"bash", "?download=", "attachment; filename=\"t.sh\"; filename*=UTF-8''t.sh"},
      {"cpp", "?download", "attachment; filename=\"t.cpp\"; filename*=UTF-8''t.cpp"},
      {"rust", "?download", "attachment; filename=\"t.rs\"; filename*=UTF-8''t.rs"},
      {"markup", "?download", "attachment; filename=\"t.html\"; filename*=UTF-8''t.html"},
      {"text", "?download", "attachment; filename=\"t.txt\"; filename*=UTF-8''t.txt"},
      {"", "?download", "attachment; filename=\"t.txt\"; filename*=UTF-8''t.txt"},
      {"klingon", "?download", "attachment; filename=\"t.txt\"; filename*=UTF-8''t.txt"},
      {"x\"; evil=\"", "?download", "attachment; filename=\"t.txt\"; filename*=UTF-8''t.txt"},
      {"python", "", "inline"},
      {"python", "?", "inline"},
      {"python", "?downloads", "inline"},
      {"python", "?x=download", "inline"},
  };
  int n = 0;
  Server s("", [&](const ScratchDir& d) {
    for (const Case& c : cases)
      d.write("pastes/id" + std::to_string(n++), pasteFile(c.lang, "x\n"));
  });
  n = 0;
  for (const Case& c : cases) {
    std::string id = "id" + std::to_string(n++);
    EXPECT_EQ(get(s, "/" + id + "/text" + c.query), textReply(c.disposition, "x\n"))
        << c.lang << " " << c.query;
  }
}

// A download is named after its title, made safe for the quoted name and percent-encoded in the
// extended one; a title that leaves nothing names it after the ID.
TEST(TextView, DownloadsAreNamedAfterTheTitle) {
  struct Case {
    std::string id, title, target, disposition;
  } cases[] = {
      {"plain", "notes v2.final", "/plain",
       "filename=\"notes v2.final.go\"; filename*=UTF-8''notes%20v2.final.go"},
      {"odd", "a/b\\c\"d;\t\xc3\xa9t\xc3\xa9", "/odd",
       "filename=\"a_b_c_d_t_.go\"; filename*=UTF-8''a%2Fb%5Cc%22d%3B%09%C3%A9t%C3%A9.go"},
      {"dots", "..hidden..", "/dots", "filename=\"hidden...go\"; filename*=UTF-8''..hidden...go"},
      {"bad", "x\xff", "/bad", "filename=\"x_.go\"; filename*=UTF-8''x%EF%BF%BD.go"},
      {"a \"b\";\xc3\xa9", "", "/a%20%22b%22%3B%C3%A9",
       "filename=\"a _b_.go\"; filename*=UTF-8''a%20%22b%22%3B%C3%A9.go"},
      {"dotty", "...", "/dotty", "filename=\"dotty.go\"; filename*=UTF-8''dotty.go"},
      {"long", std::string(150, 'L'), "/long",
       "filename=\"" + std::string(100, 'L') + ".go\"; filename*=UTF-8''" + std::string(150, 'L') +
           ".go"},
  };
  Server s("", [&](const ScratchDir& d) {
    for (const Case& c : cases) {
      d.write("pastes/" + c.id, "# Title: " + c.title + "\n# Date: d\n# Language: go\nx\n");
    }
  });
  for (const Case& c : cases) {
    EXPECT_EQ(get(s, c.target + "/text?download"), textReply("attachment; " + c.disposition, "x\n"))
        << c.id;
  }
}

// Missing and unreadable pastes, and names that are no regular file, answer as the other views do.
TEST(TextView, ErrorsAnswerAsTheViews) {
  Server s("", [](const ScratchDir& d) {
    d.mkdir("pastes/adir");
    ASSERT_EQ(::mkfifo((d.path() + "/pastes/afifo").c_str(), 0644), 0);
  });
  struct Case {
    std::string id, text;
  } cases[] = {
      {"0000000000000000", "open ./pastes/0000000000000000: no such file or directory\n"},
      {"adir", "read ./pastes/adir: is a directory\n"},
      {"afifo", "open ./pastes/afifo: not a regular file\n"},
  };
  for (const Case& c : cases) {
    std::string text = get(s, "/" + c.id + "/text");
    EXPECT_EQ(text, get(s, "/" + c.id + "/raw")) << c.id;
    EXPECT_TRUE(text.ends_with("\r\n\r\n" + c.text)) << text;
  }
}

// The route follows the router's rules: the trailing slash is redirected away, other methods get
// 405.
TEST(TextView, Routing) {
  Server s;
  std::string r = get(s, "/0123456789abcdef/text/?download");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << r;
  EXPECT_NE(r.find("\r\nLocation: /0123456789abcdef/text?download\r\n"), std::string::npos) << r;
  for (std::string method : {"POST", "HEAD", "PUT"}) {
    r = normalizeDate(
        s.exchange(method + " /x/text HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(r, "HTTP/1.1 405 Method Not Allowed\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n")
        << method;
  }
  EXPECT_TRUE(get(s, "/x/text/y").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

}  // namespace
}  // namespace e2e
