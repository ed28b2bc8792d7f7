#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

const std::string kForged = "[quippa]: 2026/12/20 21:00:00.000000 Received new POST from 6.6.6.6:1";
const std::regex kStamp(R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Client values in the log cannot end a record or start one: a submission and a view whose
// values hold line breaks, a forged record and terminal controls leave exactly the records they
// should, each line starting with the prefix and its stamp (the submission's own second line
// aside), with the values escaped.
TEST(Log, ClientValuesCannotForgeRecords) {
  Server s("", [](const ScratchDir& d) { d.write("tmpl/paste.html", "{{TITLE}}"); });
  // Title: "a\r\n" + forged record + TAB; text: forged record, ESC, DEL, a C1 control, a backslash.
  std::string body =
      "title=a%0D%0A" + kForged + "%09&paste=%0A" + kForged + "%1B[31m%7F%C2%9B%5C%0A";
  std::string reply =
      s.exchange(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             body.size(), body));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex("http://localhost/([0-9a-f]{16})\n$")))
      << reply;
  std::string id = m[1];
  // A view of an id holding a line break and a terminal control, in both views.
  for (std::string raw : {"", "/raw"}) {
    s.exchange("GET /x%0a%5Bquippa%5D:%20fake%20record%1b%5B31m" + raw +
               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  // The title is stored with blanks for CR and LF; the record shows it so, TAB kept.
  const std::string title = "a  " + kForged + "\t";
  const std::string text = "\\n" + kForged + "\\x1b[31m\\x7f\\xc2\\x9b\\\\\\n";
  const std::string view = "x\\n[quippa]: fake record\\x1b[31m";
  std::vector<std::string> want = {
      "Received new POST from 127.0.0.1:PORT",
      "  `-- hash: HASH",
      "  `-- saving new paste to : ./pastes/" + id,
      "   title: " + title,
      "paste: " + text,
      "   ID: " + id + "; err: <nil>",
      "Received GET from 127.0.0.1:PORT for  './pastes/" + view + "'",
      "Received GET from 127.0.0.1:PORT for  '" + view + "'",
  };
  std::vector<std::string> got = lines(s.log());
  ASSERT_EQ(got.size(), 7 + want.size()) << s.log();  // the banner's seven records first
  for (size_t i = 0; i < got.size(); ++i) {
    std::string line = got[i];
    std::smatch stamp;
    bool stamped = std::regex_search(line, stamp, kStamp) && stamp.position(0) == 0;
    if (i < 7) {
      EXPECT_TRUE(stamped) << line;
      continue;
    }
    const std::string& w = want[i - 7];
    // The submission's record spans its own two lines.
    bool ownLine = w.starts_with("paste: ");
    EXPECT_EQ(stamped, !ownLine) << line;
    if (stamped) line = line.substr(static_cast<size_t>(stamp.length(0)));
    line = std::regex_replace(line, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:PORT");
    line = std::regex_replace(line, std::regex(R"(hash: [0-9a-f]{64}$)"), "hash: HASH");
    EXPECT_EQ(line, w);
  }
  // No terminal control reached the file.
  for (char c : s.log()) EXPECT_FALSE(c == '\x1b' || c == '\x7f' || c == '\r');
}

}  // namespace
}  // namespace e2e
