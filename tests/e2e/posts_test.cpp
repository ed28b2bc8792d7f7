// Posts in JSON and plain text, the 415 for other bodies, the JSON answers, and the not-found
// page for browsers.
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Used both as the type of a post and as the exact Content-Type that jsonId expects, so it carries
// no charset.
const std::string kJson = "application/json";
const std::string kBrowser =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

// A POST of `body` as `type` (no Content-Type when empty), with extra header lines `headers`.
std::string post(const Server& s, std::string_view body, std::string_view type,
                 std::string_view headers = "") {
  // Asks for the connection to be closed, so the reply ends where the stream does.
  std::string req = fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n", body.size());
  if (!type.empty()) req += fmt::format("Content-Type: {}\r\n", type);
  // The blank line that ends the head is added here, so each line in `headers` has to bring its
  // own "\r\n".
  return s.exchange(req + std::string(headers) + "\r\n" + std::string(body));
}

std::string get(const Server& s, std::string_view target, std::string_view headers = "") {
  return s.exchange(request("GET", target, headers));
}

// The value of the first header called `name`, in upper or lower case. A header that is absent and
// one that is empty both give "". The name goes into the pattern as it is, so a character special
// to regular expressions would need escaping.
std::string headerOf(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return m[1];
  return "";
}

// The ID of a JSON link answer whose links all begin with `origin`, or empty.
std::string jsonId(const std::string& reply, const std::string& origin = "http://localhost") {
  std::smatch m;
  const std::string body = bodyOf(reply);
  // The whole body has to match, with the keys in this order, no spaces and a newline at the end.
  // The body is kept in a variable because the matches point into it.
  const std::regex shape(
      R"re(\{"id":"([0-9a-f]{16})","url":"([^"]*)","raw":"([^"]*)","text":"([^"]*)"\}\n)re");
  if (!std::regex_match(body, m, shape)) return "";
  const std::string id = m[1], url = origin + "/" + id;
  if (m[2] != url || m[3] != url + "/raw" || m[4] != url + "/text") return "";
  if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || headerOf(reply, "Content-Type") != kJson)
    return "";
  return id;
}

// The ID of a plain link answer, or empty.
std::string linkId(const std::string& reply) {
  std::smatch m;
  // Kept in a variable, since the match refers to this string and a temporary would be gone when
  // the ID is copied out.
  std::string body = bodyOf(reply);
  return std::regex_match(body, m, std::regex("http://localhost/([0-9a-f]{16})\n"))
             ? std::string(m[1])
             : "";
}

// The stored paste's header lines and content.
std::string stored(const Server& s, const std::string& id) {
  // The date line changes with each run and is dropped, so the rest can be compared exactly. A
  // line of the paste itself that began with "# Date: " would be dropped too.
  return std::regex_replace(s.dir().read("pastes/" + id), std::regex("# Date: [^\n]*\n"), "");
}

// An error reply in the usual form, Date masked.
std::string errorReply(std::string_view status, std::string_view text,
                       std::string_view extra = "") {
  // The length counts the newline added after the text: "request body too large" has 22 characters
  // and gives 23. `extra` stands before Date and needs its own "\r\n" after each line.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "{}Date: DATE\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
      status, extra, text.size() + 1, text);
}

// The same failure in JSON.
std::string jsonError(std::string_view status, std::string_view text, std::string_view extra = "") {
  // The text is put between the quotes unescaped, so it must not hold a quote or a backslash. The
  // newline is part of `body`, so its size is the Content-Length as it stands.
  std::string body = fmt::format("{{\"error\":\"{}\"}}\n", text);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
      "{}Date: DATE\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, extra, body.size(), body);
}

// Looks for both traces of a paste, a file and a log record. One accepted post leaves them for
// good, so this has to be asked before a test stores anything.
bool noPasteStored(const Server& s) {
  return fs::is_empty(s.dir().path() + "/pastes") &&
         s.log().find("Received new POST") == std::string::npos;
}

TEST(Posts, JsonFieldsAreThePaste) {
  Server s;
  struct Case {
    std::string body;
    std::string file;
  } cases[] = {
      {R"({"title":"T","lang":"python","paste":"print(1)\n","extra":[1,{"a":null}]})",
       "# Title: T\n# Language: python\nprint(1)\n"},
      // show asks for nothing else in JSON: the answer stays JSON.
      {R"({"paste":"shown","show":true})", "# Title: \n# Language: \nshown"},
      {R"({"paste":"first","paste":"second","title":"caf\u00e9 \ud83d\ude00"})",
       "# Title: caf\xc3\xa9 \xf0\x9f\x98\x80\n# Language: \nfirst"},
      {R"({"title":"only"})", "# Title: only\n# Language: \n"},
  };
  for (const Case& c : cases) {
    std::string reply = post(s, c.body, "application/json; charset=utf-8");
    std::string id = jsonId(reply);
    ASSERT_FALSE(id.empty()) << c.body << "\n" << reply;
    EXPECT_EQ(stored(s, id), c.file) << c.body;
  }
  // The newline inside the paste appears in the log as a backslash and an n, so it does not break
  // the line.
  EXPECT_NE(s.log().find("   title: T\npaste: print(1)\\n\n"), std::string::npos) << s.log();
}

TEST(Posts, JsonRefusals) {
  Server s("max_size=8\n");
  // Offsets count bytes from 0. The first body has 12 bytes, so 12 is its end, where a brace is
  // missing. The lone surrogate fills 10 to 15, and 16 is where its second half should start. The
  // broken UTF-8 is reported at its first byte, 10. The last body is 12 bytes over 10 MiB: the
  // `x`s alone reach the bound.
  struct Case {
    std::string body;
    std::string status, text;
  } cases[] = {
      {R"({"paste":"p")", "400 Bad Request", "invalid JSON at offset 12"},
      {R"({"paste":"\ud800"})", "400 Bad Request",
       "invalid JSON at offset 16"},  // a lone surrogate
      {"{\"paste\":\"\xc3\x28\"}", "400 Bad Request",
       "invalid JSON at offset 10"},  // invalid UTF-8
      {R"(["paste"])", "400 Bad Request", "the JSON body must be an object"},
      {R"({"paste":42})", "400 Bad Request", "field paste must be a string"},
      {R"({"title":null,"paste":"p"})", "400 Bad Request", "field title must be a string"},
      {"{\"paste\":\"" + std::string(10 << 20, 'x') + "\"}", "413 Request Entity Too Large",
       "request body too large"},
  };
  for (const Case& c : cases) {
    // A JSON post hears in JSON whatever it accepts.
    for (std::string accept : {"", "Accept: text/plain\r\n"}) {
      std::string reply = normalizeDate(post(s, c.body, kJson, accept));
      // The message shows the start of the body, as one of them is over 10 MiB long.
      EXPECT_EQ(reply, jsonError(c.status, c.text)) << c.body.substr(0, 40);
    }
  }
  // Asked once after the loop: a paste stored by any of the refused posts would still be there.
  EXPECT_TRUE(noPasteStored(s));
}

// The body is stored byte for byte, its "\r\n" line ends included, with empty title and language.
TEST(Posts, PlainTextIsThePaste) {
  Server s("max_size=10\n");
  std::string id = linkId(post(s, "a\r\nb\r\n", "text/plain; charset=utf-8"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stored(s, id), "# Title: \n# Language: \na\r\nb\r\n");
  EXPECT_EQ(bodyOf(get(s, "/" + id + "/text")), "a\r\nb\r\n");
  // Cut to max_size, as a form's text is; the bound on what is read is 10 MiB.
  id = linkId(post(s, "0123456789abcdef", "TEXT/PLAIN"));
  ASSERT_FALSE(id.empty());
  // Sixteen characters come in and ten are kept, and the post is still answered with a link. The
  // type is recognised in capitals too.
  EXPECT_EQ(stored(s, id), "# Title: \n# Language: \n0123456789");
  // One byte over the bound on reading: here the post is refused, not cut.
  EXPECT_EQ(normalizeDate(post(s, std::string((10 << 20) + 1, 'x'), "text/plain")),
            errorReply("413 Request Entity Too Large", "request body too large"));
}

TEST(Posts, OtherBodiesAre415AndEmptyOnesAsBefore) {
  // The template is needed for the malformed type below, which is answered with the front page.
  Server s("", [](const ScratchDir& d) { d.write("tmpl/index.html", "<html>front</html>\n"); });
  const std::string acceptPost =
      "Accept-Post: application/x-www-form-urlencoded, multipart/form-data, application/json, "
      "text/plain\r\n";
  // The empty type sends no Content-Type at all, and application/jsonx shows that a type which
  // merely begins like a known one does not pass.
  for (std::string type :
       {"application/octet-stream", "", "foo/bar", "text/html", "application/jsonx"}) {
    EXPECT_EQ(normalizeDate(post(s, "some bytes", type)),
              errorReply("415 Unsupported Media Type",
                         "unsupported content type: send a form, JSON or text/plain", acceptPost))
        << type;
  }
  // Has to stand before the empty posts below, which do store pastes.
  EXPECT_TRUE(noPasteStored(s));
  // A malformed type still gets the front page, body or not.
  EXPECT_NE(post(s, "some bytes", "foo/").find("<html>front</html>"), std::string::npos);
  // An empty body of any type stores an empty paste, as it always has.
  for (std::string type :
       {"application/octet-stream", "", "foo/bar", "application/json", "text/plain"}) {
    // An empty body is no valid JSON, yet as application/json it is stored like the others and
    // answered with the plain link.
    std::string id = linkId(post(s, "", type));
    ASSERT_FALSE(id.empty()) << type;
    EXPECT_EQ(stored(s, id), "# Title: \n# Language: \n");
  }
}

TEST(Posts, AnEmptyFieldDoesNotHideTheFile) {
  Server s;
  const std::string type = "multipart/form-data; boundary=B";
  // One part of the form. The "\r\n" after the value belongs to the boundary that follows, so it
  // is not part of the value; the file's text below is stored without it as well.
  auto field = [](std::string_view name, std::string_view value) {
    return fmt::format("--B\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", name,
                       value);
  };
  const std::string file =
      "--B\r\nContent-Disposition: form-data; name=\"paste\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfrom the file\r\n";
  // An empty text field gives way to the file, whether it comes before it or after it. Text that
  // was typed wins over the file that follows.
  std::string id = linkId(post(s, field("paste", "") + file + "--B--\r\n", type));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stored(s, id), "# Title: \n# Language: \nfrom the file");
  id = linkId(post(s, file + field("paste", "") + "--B--\r\n", type));
  EXPECT_EQ(stored(s, id), "# Title: \n# Language: \nfrom the file");
  id = linkId(post(s, field("paste", "typed") + file + "--B--\r\n", type));
  EXPECT_EQ(stored(s, id), "# Title: \n# Language: \ntyped");
}

TEST(Posts, JsonAnswersFollowAccept) {
  Server off;
  Server on("standard_http=true\n");
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string accept;
    bool json;
  } cases[] = {
      {"", false},
      {"*/*", false},
      {"application/json", true},
      {"application/json, */*;q=0.1", true},
      {"application/json;q=0.9, text/plain;q=0.8, text/html;q=0.8", true},
      {"application/json, text/plain", false},
      {"application/json;q=0.5, text/*", false},
      {"text/html, application/json;q=0.9", false},
  };
  for (const Case& c : cases) {
    std::string headers = c.accept.empty() ? "" : "Accept: " + c.accept + "\r\n";
    // Without standard_http the header makes no difference: the form is answered with the plain
    // link in every case.
    EXPECT_FALSE(linkId(post(off, "paste=p", form, headers)).empty()) << c.accept;
    std::string reply = post(on, "paste=p", form, headers);
    EXPECT_EQ(!jsonId(reply).empty(), c.json) << c.accept << "\n" << reply;
    EXPECT_EQ(!linkId(reply).empty(), !c.json) << c.accept;
    reply = post(on, "plain", "text/plain", headers);
    EXPECT_EQ(!jsonId(reply).empty(), c.json) << c.accept;
  }
  // The 415 and a failed store, in JSON.
  const std::string accept = "Accept: application/json\r\n";
  EXPECT_EQ(
      normalizeDate(post(on, "bytes", "application/octet-stream", accept)),
      jsonError(
          "415 Unsupported Media Type", "unsupported content type: send a form, JSON or text/plain",
          "Accept-Post: application/x-www-form-urlencoded, multipart/form-data, application/json, "
          "text/plain\r\n"));
  // The server starts although its paste directory is missing, so the failure comes when the paste
  // is stored.
  Server full("standard_http=true\npaste_dir=./missing\n");
  std::string reply = normalizeDate(post(full, "paste=p", form, accept));
  EXPECT_TRUE(
      reply.starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"))
      << reply;
  EXPECT_EQ(bodyOf(reply), "{\"error\":\"cannot store the paste...sorry\"}\n");
  // The links follow link_scheme and server_name as the plain one does.
  Server named("standard_http=true\nlink_scheme=https\nserver_name=p.example:8443\n");
  // A JSON post is answered in JSON without an Accept header; jsonId checks the three links
  // against this scheme, name and port.
  EXPECT_FALSE(jsonId(post(named, R"({"paste":"p"})", kJson), "https://p.example:8443").empty());
}

TEST(Posts, NotFoundPageForBrowsers) {
  Server off;
  Server on("html_not_found=true\n", [](const ScratchDir& d) {
    d.write("tmpl/paste.html", "<!DOCTYPE html>\n{{CONTENT}}</html>\n");
  });
  std::string id = linkId(post(on, "paste=kept", "application/x-www-form-urlencoded"));
  ASSERT_FALSE(id.empty());
  for (std::string view : {"", "/raw", "/text"}) {
    // The ID decodes to 0123<b>&, so the page has to show it escaped, and a bare <b> in the body
    // would mean that it was not.
    const std::string missing = "/0123%3Cb%3E%26" + view;
    std::string page = get(on, missing, "Accept: " + kBrowser + "\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 404 Not Found\r\n")) << page;
    EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(headerOf(page, "X-Content-Type-Options"), "nosniff");
    // The answer depends on Accept, so a cache must not give the page to a client that wants the
    // text.
    EXPECT_EQ(headerOf(page, "Vary"), "Accept-Encoding, Accept");
    const std::string body = bodyOf(page);
    EXPECT_NE(body.find("<h1>No paste here</h1>"), std::string::npos) << body;
    EXPECT_NE(body.find("<code>0123&lt;b&gt;&amp;</code>"), std::string::npos) << body;
    EXPECT_NE(body.find("href=\"/\""), std::string::npos);
    // The page does not mention the paste directory, which the plain text below does name.
    EXPECT_EQ(body.find("pastes"), std::string::npos) << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    // No Accept, curl's */*, a tie or a plain-text preference keep the text, byte for byte.
    for (std::string accept :
         {"", "Accept: */*\r\n", "Accept: text/html, */*\r\n", "Accept: text/plain, text/html\r\n",
          "Accept: text/html;q=0.5, text/plain\r\n"}) {
      // The same request goes to both servers, so switching the page on is shown to leave these
      // clients' replies unchanged.
      std::string text = normalizeDate(get(on, missing, accept));
      EXPECT_EQ(text, normalizeDate(get(off, missing, accept))) << view << " " << accept;
      EXPECT_NE(text.find("open ./pastes/0123<b>&"), std::string::npos) << text;
    }
    // Switched off, a browser gets the text too; a paste that is there is shown as ever.
    EXPECT_NE(get(off, missing, "Accept: " + kBrowser + "\r\n").find("no such file or directory\n"),
              std::string::npos);
    std::string shown = get(on, "/" + id + view, "Accept: " + kBrowser + "\r\n");
    EXPECT_TRUE(shown.starts_with("HTTP/1.1 200 OK\r\n")) << shown;
    EXPECT_NE(shown.find("kept"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
