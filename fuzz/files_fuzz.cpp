// The file sender's preconditions and range replies on request headers made from any bytes.
// Input: one byte picks the file (its size and name; the high bit sets its time to the epoch, which
// has no "Last-Modified"), four give its time, then lines of a selector byte and a value. The low 3
// bits of the selector pick the header (6 and 7: the method, by the high bits instead); bit 3
// replaces the value with the file's time moved by -3 to +4 seconds (bits 4-6).
// Checked: the status fits the headers sent, the body pieces add up to "Content-Length", every
// file piece lies inside the file, parts come in order without overlap and number at most
// kMaxRangeParts, and a reply costs at most the file plus a bounded overhead per part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/files.hpp"
#include "http/httpdate.hpp"
#include "http/ranges.hpp"
#include "scratch.hpp"

namespace {

using namespace quippa::http;

void check(bool ok) {
  if (!ok) std::abort();
}

struct File {
  std::string name;
  uint64_t size;
};

// Files of several sizes; without an extension the type is sniffed from the content.
const std::vector<File>& files() {
  static const std::vector<File> all = [] {
    const std::string& dir = quippa::fuzz::scratchDir("files-fuzz");
    std::vector<File> fs;
    const std::pair<const char*, uint64_t> made[] = {{"empty", 0},      {"one", 1},
                                                     {"small.txt", 26}, {"page.html", 700},
                                                     {"blob", 5000},    {"big.bin", 70000}};
    for (auto [name, size] : made) {
      std::string path = dir + "/" + name;
      std::string content(size, '\0');
      for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      check(fd >= 0 && ::write(fd, content.data(), size) == static_cast<ssize_t>(size));
      ::close(fd);
      fs.push_back({path, size});
    }
    return fs;
  }();
  return all;
}

constexpr std::string_view kHeaders[] = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST"};

// What one part of a multi-range reply may add besides its bytes: the line break before the
// boundary, "--" and the 60-digit boundary, "Content-Range: bytes A-B/SIZE" with three numbers of
// at most 20 digits, "Content-Type: " with the type, and the line ends.
uint64_t partOverhead(std::string_view ctype) {
  return 2 + 2 + 60 + 2 + std::string_view("Content-Range: bytes -/").size() + 3 * 20 + 2 +
         std::string_view("Content-Type: ").size() + ctype.size() + 2 + 2;
}
// The closing boundary: "\r\n--" boundary "--\r\n".
constexpr uint64_t kTailOverhead = 4 + 60 + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const File& file = files()[(data[0] & 0x7F) % files().size()];
  uint32_t stamp;
  std::memcpy(&stamp, data + 1, 4);
  int64_t mtime = data[0] & 0x80 ? 0 : 1700000000 + static_cast<int64_t>(stamp % 200000) - 100000;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  check(::utimensat(AT_FDCWD, file.name.c_str(), times, 0) == 0);

  // Header values live in `values` while the request refers to them.
  std::vector<std::string> values;
  std::vector<std::pair<std::string_view, std::string_view>> list;
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  std::string_view method = "GET";
  values.reserve(rest.size() + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    unsigned sel = static_cast<unsigned char>(line[0]);
    std::string value(line.substr(1));
    if (sel & 0x08) value = formatHttpDate(mtime + static_cast<int64_t>((sel >> 4) & 7) - 3);
    if ((sel & 7) >= 6) {
      method = kMethods[(sel >> 4) % 3];
      continue;
    }
    values.push_back(std::move(value));
    list.emplace_back(kHeaders[sel & 7], values.back());
  }

  Request req;
  req.method = method;
  req.path = "/f";
  req.headers.list = list;
  Reply r = serveFile(req, file.name);
  auto has = [&](std::string_view h) { return req.headers.has(h); };

  switch (r.status) {
    case 412:
      check(has("If-Match") || has("If-Unmodified-Since") || has("If-None-Match"));
      return 0;
    case 304:
      check((has("If-None-Match") || has("If-Modified-Since")) && method != "POST");
      return 0;
    case 416: check(has("Range") && !std::holds_alternative<FileBody>(r.body)); return 0;
    case 200:
    case 206: break;
    default: check(false);
  }
  const FileBody* fb = std::get_if<FileBody>(&r.body);
  check(fb && fb->file && r.headOnly == (method == "HEAD"));
  const std::string* len = r.find("Content-Length");
  const std::string* ctype = r.find("Content-Type");
  check(len != nullptr && ctype != nullptr);

  uint64_t bytes = 0, fileBytes = 0, fileParts = 0, lastEnd = 0;
  for (const BodyPiece& p : fb->pieces) {
    if (p.offset < 0) {
      bytes += p.text.size();
      continue;
    }
    check(p.length > 0 && static_cast<uint64_t>(p.offset) <= file.size &&
          p.length <= file.size - static_cast<uint64_t>(p.offset));
    // Parts come in order and never overlap, so no byte is sent twice.
    check(static_cast<uint64_t>(p.offset) >= lastEnd);
    lastEnd = static_cast<uint64_t>(p.offset) + p.length;
    bytes += p.length;
    fileBytes += p.length;
    ++fileParts;
  }
  check(*len == std::to_string(bytes));
  check(fileBytes <= file.size);
  if (r.status == 200) {
    check(bytes == file.size && fileParts == (file.size > 0 ? 1 : 0));
    return 0;
  }

  check(has("Range") && fileParts >= 1);
  if (fileParts == 1) {
    check(fb->pieces.size() == 1 && r.find("Content-Range") != nullptr);
    return 0;
  }
  // Many parts: each is a head naming the boundary and then its bytes.
  const std::string_view prefix = "multipart/byteranges; boundary=";
  check(ctype->starts_with(prefix));
  const std::string boundary = "--" + ctype->substr(prefix.size());
  for (size_t i = 0; i + 1 < fb->pieces.size(); i += 2) {
    check(fb->pieces[i].offset < 0 && fb->pieces[i].text.find(boundary) != std::string::npos);
  }
  // The type a part names is the file's own, not the multipart one.
  std::string_view partType = fb->pieces[0].text;
  partType = partType.substr(partType.find("Content-Type: ") + 14);
  partType = partType.substr(0, partType.find("\r\n"));
  check(fileParts <= quippa::http::kMaxRangeParts);
  check(bytes <= file.size + fileParts * partOverhead(partType) + kTailOverhead);
  // Once range sets are capped in the number of parts, that cap belongs here too:
  // check(fileParts <= <the cap>), which bounds the reply by the file size alone.
  return 0;
}
