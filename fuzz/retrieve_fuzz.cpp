// Any bytes as a paste file: retrieve must return fields that obey the read-back rules, and never
// an error for a readable file; both forms the paste reader gives (the lines of retrieve, the exact
// bytes of retrieveStored) must be those of the two readers it replaced, kept here as they were:
// the line reader's fields and content, and the header fields with the content byte for byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/lines.hpp"
#include "paste.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmed(const std::string& s) { return s.empty() || (s.front() != ' ' && s.back() != ' '); }

std::string secondPiece(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return std::string(quippa::trim(rest.substr(0, rest.find(':')), " "));
}

std::string afterFirstColon(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  return std::string(quippa::trim(line.substr(first + 1), " "));
}

// The reader of the page views before: three header lines and the rest through the line reader.
quippa::Paste linesBefore(int fd) {
  quippa::Paste p;
  quippa::LineReader reader(fd, true);
  std::string line;
  if (!reader.next(line)) return p;
  p.title = secondPiece(line);
  if (reader.next(line)) {
    p.date = afterFirstColon(line);
    if (reader.next(line)) {
      p.lang = secondPiece(line);
      reader.appendRest(p.content);
    }
  }
  return p;
}

// The reader of the text view before: the header lines parsed apart, the content as stored.
quippa::Paste exactBefore(std::string all) {
  quippa::Paste p;
  std::string* fields[] = {&p.title, &p.date, &p.lang};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = all.find('\n', pos);
    std::string_view line =
        std::string_view(all).substr(pos, end == std::string::npos ? end : end - pos);
    if (line.ends_with('\r') && end != std::string::npos) line.remove_suffix(1);
    *fields[i] = i == 1 ? afterFirstColon(line) : secondPiece(line);
    if (end == std::string::npos) return p;
    pos = end + 1;
  }
  all.erase(0, pos);
  p.content = std::move(all);
  return p;
}

bool same(const quippa::Paste& a, const quippa::Paste& b) {
  return a.title == b.title && a.date == b.date && a.lang == b.lang && a.content == b.content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("paste", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  // Lines past the line reader's limit matter: an input that begins with "L" is repeated to reach
  // them.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 'L') {
    while (bytes.size() < 3 * quippa::LineReader::kMaxLine) bytes += bytes;
  }
  check(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));

  auto [p, err] = quippa::retrieve(path);
  check(!err);
  for (const std::string* f : {&p.title, &p.lang}) {
    check(f->find(':') == std::string::npos && f->find('\n') == std::string::npos && trimmed(*f));
  }
  check(p.date.find('\n') == std::string::npos && trimmed(p.date));
  check(p.content.empty() || p.content.back() == '\n');
  check(p.title.size() + p.date.size() + p.lang.size() + p.content.size() <= bytes.size() + 1);
  quippa::UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  check(static_cast<bool>(again));
  check(same(p, linesBefore(again.get())));

  auto [exact, exactErr] = quippa::retrieveStored(path);
  check(!exactErr);
  check(same(exact, exactBefore(bytes)));
  return 0;
}
