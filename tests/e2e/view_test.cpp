/*
 * Starts a server per case on a scratch directory filled with pastes and a template, requests each
 * paste as the templated page and as the bare "/raw" page, and compares the answers with expected
 * ones built here. The helpers mirror the two sides of that: pasteFile makes the stored form,
 * while code, barePage and reply make the HTML and the HTTP reply around it. Most comparisons
 * cover the whole reply, so header order and lengths count too. The cases run from escaping and
 * logging through read errors, odd names and template trouble to file work done on a pool.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kId = "0123456789abcdef";
// Uses all four placeholders, so a page built from it shows where each field of the paste lands.
const std::string kTemplate =
    "<!DOCTYPE html>\n<title>{{TITLE}}</title>\n<p>{{DATE}} | "
    "{{LANGUAGE}}</p>\n{{CONTENT}}</html>\n";

// The path goes into the request line as given, so callers percent-encode it themselves. The
// normalized date is what lets a reply be compared with the fixed "Date: DATE" that reply writes.
std::string get(const Server& s, const std::string& path) {
  return normalizeDate(s.exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
}

// The exact reply to a view: the status, "Vary", the sniffed type (none for an empty body), the
// length.
std::string reply(const std::string& type, const std::string& body,
                  const std::string& status = "200 OK") {
  std::string head = "HTTP/1.1 " + status + "\r\nVary: Accept-Encoding\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return head + "Date: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

// Fields are stored raw. The content follows the third line feed directly, so a field holding a
// line feed would shift where it starts.
std::string pasteFile(const std::string& title, const std::string& date, const std::string& lang,
                      const std::string& content) {
  return "# Title: " + title + "\n# Date: " + date + "\n# Language: " + lang + "\n" + content;
}

// Escapes nothing: callers pass language and content as they should appear in the HTML.
std::string code(const std::string& lang, const std::string& content) {
  return "<pre><code class=\"language-" + lang + " line-numbers\">\n" + content + "</code></pre>\n";
}
// The class is "text" whatever language the paste has, and neither title nor date appears.
std::string barePage(const std::string& content) {
  return "<html>\n<head>\n</head>\n<body>\n" + code("text", content) + "</body>\n</html>";
}

TEST(View, BothViewsEscapeEveryFieldAndLogTheRequest) {
  Server s("", [](const ScratchDir& d) {
    d.write("tmpl/paste.html", kTemplate);
    // Every field carries markup characters, so a field inserted without escaping would change the
    // expected page.
    d.write("pastes/" + kId,
            pasteFile("<script>alert('t')</script> & co", "2026-01-02 \"<b>\" m=+1.5", "c<x>",
                      "if (a < b && c > \"d\") { s = 'e'; }\n<script>x()</script>\n"));
    d.write("pastes/feedfacefeedface", pasteFile("plain", "d", "", "x\n"));
  });
  // Quotes are expected as the numeric forms &#34; and &#39;, so &quot; in their place would fail
  // the comparison.
  const std::string content =
      "if (a &lt; b &amp;&amp; c &gt; &#34;d&#34;) { s = &#39;e&#39;; "
      "}\n&lt;script&gt;x()&lt;/script&gt;\n";
  EXPECT_EQ(get(s, "/" + kId),
            reply(kHtml,
                  "<!DOCTYPE html>\n<title>&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt; &amp; "
                  "co</title>\n"
                  "<p>2026-01-02 &#34;&lt;b&gt;&#34; m=+1.5 | c&lt;x&gt;</p>\n" +
                      code("c&lt;x&gt;", content) + "</html>\n"));
  // The stored language is c<x>, yet the bare page is still expected to say language-text.
  EXPECT_EQ(get(s, "/" + kId + "/raw"), reply(kHtml, barePage(content)));
  // An empty language is "text" in both views.
  EXPECT_EQ(get(s, "/feedfacefeedface"),
            reply(kHtml, "<!DOCTYPE html>\n<title>plain</title>\n<p>d | </p>\n" +
                             code("text", "x\n") + "</html>\n"));
  EXPECT_EQ(get(s, "/feedfacefeedface/raw"), reply(kHtml, barePage("x\n")));

  std::string log = s.log();
  // The page logs the path './pastes/ID' and the bare view just 'ID'. The quote directly before
  // the ID in the second pattern keeps it from matching the first kind of record, so both must be
  // present.
  const std::regex full(
      R"(\]: [0-9/]{10} [0-9:.]{15} Received GET from 127\.0\.0\.1:\d+ for  '\./pastes/)" + kId +
      "'\n");
  const std::regex bare(R"(\]: [0-9/]{10} [0-9:.]{15} Received GET from 127\.0\.0\.1:\d+ for  ')" +
                        kId + "'\n");
  EXPECT_TRUE(std::regex_search(log, full)) << log;
  EXPECT_TRUE(std::regex_search(log, bare)) << log;
}

TEST(View, LongPageIsSentWhole) {
  std::string content;
  for (int i = 0; content.size() < 20000; ++i) content += "line " + std::to_string(i) + " <tag>\n";
  Server s("", [&](const ScratchDir& d) {
    d.write("tmpl/paste.html", kTemplate);
    d.write("pastes/" + kId, pasteFile("t", "d", "go", content));
  });
  // Two passes are enough because the content has no ampersands or quotes. The second pass leaves
  // the "&lt;" of the first alone, as that holds no ">".
  std::string escaped = std::regex_replace(std::regex_replace(content, std::regex("<"), "&lt;"),
                                           std::regex(">"), "&gt;");
  // HTTP/1.0: the page ends with the connection, so the body is the rest of the reply.
  for (auto [path, page] :
       {std::pair{"/" + kId, "<!DOCTYPE html>\n<title>t</title>\n<p>d | go</p>\n" +
                                 code("go", escaped) + "</html>\n"},
        std::pair{"/" + kId + "/raw", barePage(escaped)}}) {
    std::string r = s.exchange("GET " + path + " HTTP/1.0\r\n\r\n");
    size_t end = r.find("\r\n\r\n");
    // Must stop here on failure: npos + 4 wraps to 3, and the body check below would then compare
    // the wrong part.
    ASSERT_NE(end, std::string::npos) << r;
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, end);
    EXPECT_NE(r.substr(0, end).find("Content-Type: " + kHtml), std::string::npos)
        << r.substr(0, end);
    EXPECT_EQ(r.substr(end + 4), page) << path;
  }
}

// A paste that cannot be read keeps its error text as the body; the status tells a paste that
// does not exist (404) from one that exists but cannot be shown (500).
TEST(View, ErrorAnswers) {
  Server s("", [](const ScratchDir& d) {
    d.write("tmpl/paste.html", kTemplate);
    d.write("pastes/" + kId, pasteFile("t", "d", "go", "x\n"));
    d.mkdir("pastes/adir");
    // Opening a FIFO to read normally blocks until a writer comes, and none does here, so the view
    // has to refuse it to answer at all.
    ASSERT_EQ(::mkfifo((d.path() + "/pastes/fifo").c_str(), 0644), 0);
    // The link points to its own name, so resolving it fails with ELOOP.
    ASSERT_EQ(::symlink("loop", (d.path() + "/pastes/loop").c_str()), 0);
  });
  const std::string missing = "404 Not Found", failed = "500 Internal Server Error";
  struct Case {
    std::string id, body, status;
  } cases[] = {
      {"0000000000000000", "open ./pastes/0000000000000000: no such file or directory\n", missing},
      {"a%20b", "open ./pastes/a b: no such file or directory\n", missing},
      {std::string(300, 'a'), "open ./pastes/" + std::string(300, 'a') + ": file name too long\n",
       missing},
      {"adir", "read ./pastes/adir: is a directory\n", failed},
      {"fifo", "open ./pastes/fifo: not a regular file\n", failed},
      {"loop", "open ./pastes/loop: too many levels of symbolic links\n", failed},
  };
  // Both views must give the same plain-text answer, even though a template is present.
  for (auto& c : cases) {
    for (std::string raw : {"", "/raw"}) {
      EXPECT_EQ(get(s, "/" + c.id + raw), reply(kText, c.body, c.status)) << c.id << raw;
    }
  }

  // Bytes no file name holds as they are: the store refuses a NUL rather than open "./pastes/".
  for (std::string raw : {"", "/raw"}) {
    // The NUL in the expected text is built as a one-character string, since a literal would end
    // at it.
    std::string r = get(s, "/%00" + raw);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << r;
    EXPECT_TRUE(
        r.ends_with("\r\n\r\nopen ./pastes/" + std::string(1, '\0') + ": invalid argument\n"))
        << r;
    // %0A is decoded before the lookup, so the error text holds a real line feed.
    r = get(s, "/a%0Ab" + raw);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nopen ./pastes/a\nb: no such file or directory\n")) << r;
  }
}

// A paste directory that is a file: no paste can exist below it.
TEST(View, PasteDirectoryThatIsAFile) {
  Server s("paste_dir=./afile\n", [](const ScratchDir& d) { d.write("afile", "x"); });
  for (std::string raw : {"", "/raw"}) {
    // The system reports "not a directory" here rather than "no such file", and the status is
    // still 404.
    EXPECT_EQ(get(s, "/" + kId + raw),
              reply(kText, "open ./afile/" + kId + ": not a directory\n", "404 Not Found"));
  }
}

TEST(View, OddIdsNameTheirOwnFile) {
  // 255 bytes is the usual longest file name on Linux, so this one must open, while the 300 bytes
  // in ErrorAnswers are too long.
  const std::string odd[] = {"a b", "\xff\xfe", "x\ty", std::string(255, 'z')};
  Server s("", [&](const ScratchDir& d) {
    d.write("tmpl/paste.html", "<p>{{TITLE}}</p>");
    for (auto& id : odd) d.write("pastes/" + id, pasteFile(id.substr(0, 4), "d", "go", "x\n"));
  });
  // Same order as the names above: entry i here must decode to entry i there.
  const std::string enc[] = {"a%20b", "%FF%FE", "x%09y", std::string(255, 'z')};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(get(s, "/" + enc[i]), reply(kHtml, "<p>" + odd[i].substr(0, 4) + "</p>")) << enc[i];
    EXPECT_EQ(get(s, "/" + enc[i] + "/raw"), reply(kHtml, barePage("x\n"))) << enc[i];
  }
}

TEST(View, TemplateProblems) {
  // Without a template the page fails but the bare page still shows.
  {
    Server s("", [](const ScratchDir& d) {
      d.write("pastes/" + kId, pasteFile("t", "d", "go", "x\n"));
    });
    EXPECT_EQ(get(s, "/" + kId),
              reply(kText,
                    "Error was Error opening template file\nError recovering paste '" + kId + "'\n",
                    "500 Internal Server Error"));
    EXPECT_EQ(get(s, "/" + kId + "/raw"), reply(kHtml, barePage("x\n")));
  }
  // The id in the error is the unescaped one; a directory as template fails alike.
  {
    Server s("", [](const ScratchDir& d) {
      d.mkdir("tmpl/paste.html");
      d.write("pastes/a<b>", pasteFile("t", "d", "go", "x\n"));
    });
    // The body is plain text, so the ID's angle brackets are expected unescaped.
    EXPECT_EQ(get(s, "/a%3Cb%3E"),
              reply(kText, "Error was Error opening template file\nError recovering paste 'a<b>'\n",
                    "500 Internal Server Error"));
  }
  // An empty template gives an empty page; a changed template shows on the next view.
  {
    Server s("", [](const ScratchDir& d) {
      d.write("tmpl/paste.html", "");
      d.write("pastes/" + kId, pasteFile("t", "d", "go", "x\n"));
    });
    EXPECT_EQ(
        get(s, "/" + kId),
        "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
    // Written while the server runs, after it has already served the empty template, so an answer
    // from the old one would fail.
    s.dir().write("tmpl/paste.html", "<b>{{TITLE}}</b>");
    EXPECT_EQ(get(s, "/" + kId), reply(kHtml, "<b>t</b>"));
  }
}

// With the file work forced onto its pool, every view answers exactly as on the loops: pages, a
// long page, missing pastes and a directory, and many views at once on one keep-alive connection.
TEST(View, OffloadedFileWorkAnswersTheSameBytes) {
  std::string longContent;
  for (int i = 0; longContent.size() < 70000; ++i)
    longContent += "row " + std::to_string(i) + " <&>\n";
  // Shared by both servers, so any difference in their replies comes from the setting and not from
  // the files.
  auto setup = [&](const ScratchDir& d) {
    d.write("tmpl/paste.html", kTemplate);
    d.write("pastes/" + kId, pasteFile("<t>", "d", "c", "int a = b < c;\n"));
    d.write("pastes/feedfacefeedface", pasteFile("long", "d", "go", longContent));
    d.mkdir("pastes/0000000000000000");
  };
  Server onLoops("offload_file_io=false\n", setup);
  Server offloaded("offload_file_io=true\n", setup);
  std::string pipelined;
  for (const std::string& path : std::vector<std::string>{
           "/" + kId, "/" + kId + "/raw", "/feedfacefeedface", "/feedfacefeedface/raw",
           "/ffffffffffffffff", "/0000000000000000", "/0000000000000000/raw"}) {
    std::string expected = get(onLoops, path);
    // Without this, two empty replies would compare equal and the check below would pass for
    // nothing.
    ASSERT_EQ(expected.rfind("HTTP/1.1 ", 0), 0u) << path;
    EXPECT_EQ(get(offloaded, path), expected) << path;
    pipelined += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  // Each round doubles the string: 7 requests become 14, 28 and then 56, sent in one go.
  for (int i = 0; i < 3; ++i) pipelined += pipelined;
  // Comparing the joined replies also checks their order, which pool work finishing out of turn
  // could upset.
  EXPECT_EQ(normalizeDate(offloaded.exchange(pipelined)),
            normalizeDate(onLoops.exchange(pipelined)));
}

}  // namespace
}  // namespace e2e
