// The directory listing of entries named by any bytes (split at "/" and NUL, which no name holds;
// the first byte's bits make the first eight directories). Each input gets a fresh directory.
// The listing must name every entry once, in byte order, with "/" after directories: a link whose
// target decodes to the name and a text that unescapes to it, with no raw "<", ">" or quote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "html_unescape.hpp"
#include "http/files.hpp"
#include "http/url.hpp"
#include "scratch.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes `what` off the front of `s`; false when `s` does not start with it.
bool eat(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what)) return false;
  s.remove_prefix(what.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned dirBits = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::set<std::string> names;
  while (!in.empty() && names.size() < 64) {
    size_t cut = in.find_first_of(std::string_view("/\0", 2));
    std::string name(in.substr(0, std::min<size_t>(cut, 255)));
    in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 1);
    if (!name.empty() && name != "." && name != "..") names.insert(std::move(name));
  }

  const std::string dir = quippa::fuzz::scratchDir("dirlist-fuzz") + "/d";
  check(::mkdir(dir.c_str(), 0755) == 0);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dfd >= 0);
  // The expected entries in the listing's order: by name, a directory with "/" after it.
  std::vector<std::string> expected;
  unsigned i = 0;
  for (const std::string& n : names) {
    bool isDir = i < 8 && (dirBits >> i & 1);
    ++i;
    if (isDir) {
      check(::mkdirat(dfd, n.c_str(), 0755) == 0);
    } else {
      int fd = ::openat(dfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      check(fd >= 0);
      ::close(fd);
    }
    expected.push_back(isDir ? n + "/" : n);
  }

  quippa::http::Reply r = quippa::http::internal::dirList(dfd, "d");
  ::close(dfd);
  std::filesystem::remove_all(dir);

  check(r.status == 200);
  const std::string* type = r.find("Content-Type");
  check(type != nullptr && *type == "text/html; charset=utf-8");
  std::string_view body = r.text();
  check(eat(body, "<pre>\n"));
  for (const std::string& entry : expected) {
    check(eat(body, "<a href=\""));
    size_t q = body.find('"');
    check(q != std::string_view::npos);
    std::string_view href = body.substr(0, q);
    body.remove_prefix(q);
    check(eat(body, "\">"));
    size_t end = body.find("</a>\n");
    check(end != std::string_view::npos);
    std::string_view text = body.substr(0, end);
    body.remove_prefix(end + 5);

    // The link: only printable ASCII, "./" before a name with ":" (so it never reads as a scheme),
    // which names the entry once read as HTML and percent-decoded.
    for (unsigned char c : href) check(c > 0x20 && c < 0x7F && c != '<' && c != '>');
    if (entry.find(':') != std::string::npos) check(eat(href, "./"));
    // Read as HTML first: an "&" of the name stands as "&amp;", and nothing else is a reference.
    for (size_t a = href.find('&'); a != std::string_view::npos; a = href.find('&', a + 1)) {
      check(href.substr(a, 5) == "&amp;");
    }
    std::string unescaped, decoded;
    check(quippa::fuzz::htmlUnescape(href, unescaped));
    check(quippa::http::percentDecode(unescaped, decoded) && decoded == entry);
    check(text.find_first_of("<>\"'") == std::string_view::npos);
    std::string shown;
    check(quippa::fuzz::htmlUnescape(text, shown) && shown == entry);
  }
  check(body == "</pre>\n");
  return 0;
}
