#include "templ.hpp"

#include "base/html_escape.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

const std::string kBareHead = "<html>\n<head>\n</head>\n<body>\n";
const std::string kBareTail = "</body>\n</html>";

// A temporary template directory; `put` writes its paste.html.
class TemplDir {
 public:
  TemplDir() {
    char tmpl[] = "/tmp/templ_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TemplDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void put(std::string_view text) const {
    std::ofstream(path_ + "/paste.html", std::ios::binary | std::ios::trunc) << text;
  }
  // The template page of fixed fields "T", "D", "L", "C".
  Result<std::string> page() const { return preparePastePage("T", "D", "L", "C", path_, false); }

 private:
  std::string path_;
};

// The template page of `p` as a view makes it: `templDir` + "/paste.html" read, then filled; "Error
// opening template file" when it cannot be read, and `out` left as it was.
Error pageOf(std::string& out, const Paste& p, const std::string& templDir,
             uint64_t* tooLarge = nullptr) {
  FileBytes templ;
  if (!readTemplate(templDir + "/paste.html", templ)) return Error{"Error opening template file"};
  return appendPastePage(out, p, templ.view(), tooLarge);
}

TEST(Templ, CodeBlock) {
  EXPECT_EQ(formatRaw("a <b>\n", "go"),
            "<pre><code class=\"language-go line-numbers\">\na <b>\n</code></pre>\n");
  EXPECT_EQ(formatRaw("", ""), "<pre><code class=\"language-text line-numbers\">\n</code></pre>\n");
}

TEST(Templ, BarePageIgnoresTemplateAndLanguage) {
  // The bare page never reads the template directory and always names the language "text".
  auto [page, err] = preparePastePage("T", "D", "go", "x\ny\n", "/nonexistent", true);
  EXPECT_FALSE(err);
  EXPECT_EQ(page, kBareHead +
                      "<pre><code class=\"language-text line-numbers\">\nx\ny\n</code></pre>\n" +
                      kBareTail);
  auto [empty, err2] = preparePastePage("", "", "", "", "", true);
  EXPECT_FALSE(err2);
  EXPECT_EQ(empty,
            "<html>\n<head>\n</head>\n<body>\n<pre><code class=\"language-text line-numbers\">\n"
            "</code></pre>\n</body>\n</html>");
}

TEST(Templ, PlaceholdersInOrderOverTheGrowingText) {
  const std::string code = "<pre><code class=\"language-L line-numbers\">\nC</code></pre>\n";
  struct Case {
    std::string templ, title, date, lang, content, want;
  } cases[] = {
      {"<h1>{{TITLE}}</h1>{{DATE}} {{LANGUAGE}}\n{{CONTENT}}!", "T", "D", "L", "C",
       "<h1>T</h1>D L\n" + code + "!"},
      // A value carrying a later step's placeholder gets it filled ...
      {"{{TITLE}}", "{{DATE}}|{{LANGUAGE}}|{{CONTENT}}", "D", "L", "C", "D|L|" + code},
      {"{{DATE}}", "T", "{{LANGUAGE}}", "L", "C", "L"},
      // ... an earlier step's stays as it is, and content is never scanned again.
      {"{{DATE}}", "T", "{{TITLE}}", "L", "C", "{{TITLE}}"},
      {"{{CONTENT}}", "T", "D", "L", "{{TITLE}}{{CONTENT}}",
       "<pre><code class=\"language-L line-numbers\">\n{{TITLE}}{{CONTENT}}</code></pre>\n"},
      // A placeholder formed across a value's edge counts too.
      {"{{DA{{TITLE}}", "TE}}", "D", "L", "C", "D"},
      {"{{{{TITLE}}}}", "T", "D", "L", "C", "{{T}}"},
      // Values are inserted literally.
      {"[{{TITLE}}]", "$1 \\0 $& &amp;", "D", "L", "C", "[$1 \\0 $& &amp;]"},
      {"{{CONTENT}}{{CONTENT}}", "T", "D", "L", "C", code + code},
      {"{{content}} {{Title}} {TITLE} {{ DATE }}", "T", "D", "L", "C",
       "{{content}} {{Title}} {TITLE} {{ DATE }}"},
      {"<p>no placeholders</p>\n", "T", "D", "L", "C", "<p>no placeholders</p>\n"},
      {std::string("a\0{{TITLE}}\0b", 13), "T", "D", "L", "C", std::string("a\0T\0b", 5)},
      {"{{CONTENT}}", "T", "D", "", "",
       "<pre><code class=\"language-text line-numbers\">\n</code></pre>\n"},
      {"", "T", "D", "L", "C", ""},
  };
  TemplDir dir;
  for (auto& c : cases) {
    dir.put(c.templ);
    auto [page, err] = preparePastePage(c.title, c.date, c.lang, c.content, dir.path(), false);
    EXPECT_FALSE(err) << c.templ;
    EXPECT_EQ(page, c.want) << "template: " << c.templ;
  }
}

TEST(Templ, TemplateReadAfreshWhateverItsSize) {
  TemplDir dir;
  // Large templates followed by a small one: nothing of an earlier read may linger.
  for (size_t n : {size_t{100000}, size_t{3} << 20, size_t{0}}) {
    std::string big(n, 'x');
    dir.put(big + "{{TITLE}}");
    auto [page, err] = dir.page();
    EXPECT_FALSE(err);
    EXPECT_EQ(page, big + "T") << n;
  }
  // The appending form keeps what `out` held.
  std::string out = "head:";
  EXPECT_FALSE(pageOf(out, Paste{"T", "D", "L", "C"}, dir.path()));
  EXPECT_EQ(out, "head:T");
}

// The pages built from a paste's raw fields are the pages of the escaped fields, also when
// escaping more than doubles the content and for more than one code block.
TEST(Templ, FieldsEscapedOnTheirWayIn) {
  TemplDir dir;
  const std::string contents[] = {"", "plain\n", "<a href='x'>&\"</a>\n",
                                  std::string(3000, '<') + "x"};
  const Paste fields[] = {{"T", "D", "L", ""}, {"<b>&'\"", "a > b", "c<", ""}};
  for (const char* templ :
       {"{{CONTENT}}", "<p>{{TITLE}}</p>{{DATE}}{{LANGUAGE}}{{CONTENT}}|{{CONTENT}}", "none"}) {
    dir.put(templ);
    for (Paste p : fields) {
      for (const std::string& c : contents) {
        p.content = c;
        auto [want, err] = preparePastePage(htmlEscape(p.title), htmlEscape(p.date),
                                            htmlEscape(p.lang), htmlEscape(c), dir.path(), false);
        ASSERT_FALSE(err);
        std::string got = "prefix";
        EXPECT_FALSE(pageOf(got, p, dir.path()));
        EXPECT_EQ(got, "prefix" + want)
            << templ << " title " << p.title << " content " << c.substr(0, 20);
        auto [bare, berr] = preparePastePage({}, {}, {}, htmlEscape(c), {}, true);
        got = "prefix";
        appendBarePage(got, c);
        EXPECT_EQ(got, "prefix" + bare) << c.substr(0, 20);
      }
    }
  }
}

TEST(Templ, TemplateThatCannotBeRead) {
  TemplDir dir;
  auto expectFailure = [&](const std::string& templDir, const char* what) {
    auto [page, err] = preparePastePage("T", "D", "L", "C", templDir, false);
    EXPECT_EQ(err.text, "Error opening template file") << what;
    EXPECT_EQ(page, "") << what;
    std::string out = "kept";
    EXPECT_TRUE(pageOf(out, Paste{"T", "D", "L", "C"}, templDir)) << what;
    EXPECT_EQ(out, "kept") << what;
  };
  expectFailure(dir.path(), "missing file");
  expectFailure(dir.path() + "/nodir", "missing directory");
  expectFailure(dir.path() + std::string("\0/x", 3), "NUL in the directory name");
  std::filesystem::create_directory(dir.path() + "/paste.html");
  expectFailure(dir.path(), "directory");
  std::filesystem::remove(dir.path() + "/paste.html");
  std::filesystem::create_symlink("paste.html", dir.path() + "/paste.html");
  expectFailure(dir.path(), "symlink loop");
  std::filesystem::remove(dir.path() + "/paste.html");
  if (::geteuid() != 0) {  // root reads files whatever their mode
    dir.put("{{TITLE}}");
    ::chmod((dir.path() + "/paste.html").c_str(), 0);
    expectFailure(dir.path(), "unreadable file");
  }
}

// A page may grow to 16 times its inputs (at least 1 MiB): past that it is refused before it is
// built, with the size it would have had; right at the limit it is built. Escaping counts.
TEST(Templ, PageBoundedByItsInputs) {
  TemplDir dir;
  EXPECT_EQ(pageLimit(100), uint64_t{1} << 20);
  EXPECT_EQ(pageLimit(1 << 20), uint64_t{16} << 20);
  std::string cascade;
  for (int i = 0; i < 5900; ++i) cascade += "{{CONTENT}}";
  dir.put("<h1>{{TITLE}}</h1>{{CONTENT}}");
  uint64_t size = 0;
  std::string out = "kept";
  EXPECT_EQ(pageOf(out, Paste{cascade, "D", "go", std::string(65535, 'x')}, dir.path(), &size).text,
            "page too large");
  EXPECT_EQ(out, "kept");
  EXPECT_GT(size, uint64_t{5900} * 65535);

  // Content placeholders in the template itself: as many as fit the limit, and not one more.
  const std::string frame = "<pre><code class=\"language-text line-numbers\">\n</code></pre>\n";
  for (bool escaped : {false, true}) {
    std::string content(escaped ? 4000 : 20000, escaped ? '<' : 'x');  // "<" escapes to four bytes
    uint64_t block = frame.size() + (escaped ? 4 * content.size() : content.size());
    uint64_t hits = 20;
    while ((hits + 1) * block <= pageLimit(34 + content.size() + hits * 11)) ++hits;
    std::string templ;
    for (uint64_t i = 0; i < hits; ++i) templ += "{{CONTENT}}";
    dir.put(templ);
    out.clear();
    EXPECT_FALSE(pageOf(out, Paste{"", "", "", content}, dir.path())) << escaped;
    EXPECT_EQ(out.size(), hits * block) << escaped;
    dir.put(templ + "{{CONTENT}}");
    size = 0;
    EXPECT_EQ(pageOf(out, Paste{"", "", "", content}, dir.path(), &size).text, "page too large")
        << escaped;
  }
}

}  // namespace
}  // namespace quippa
