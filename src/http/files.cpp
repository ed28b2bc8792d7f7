#include "http/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/html_escape.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "http/coding.hpp"
#include "http/httpdate.hpp"
#include "http/mime.hpp"
#include "http/ranges.hpp"
#include "http/sniff.hpp"
#include "http/url.hpp"

namespace quippa::http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// A 301 to the relative `target`, the request's query added when it is not empty.
Reply redirect(const Request& req, std::string target) {
  if (!req.rawQuery.empty()) target.append("?").append(req.rawQuery);
  Reply r;
  r.status = 301;
  r.headers.emplace_back("Location", std::move(target));
  return r;
}

// A path segment as the start of a relative reference: percent-encoded so that "?", "#" and
// control bytes stay part of the path, and with "./" in front when a ":" would read as a scheme.
std::string relativeSegment(std::string_view seg) {
  std::string out = seg.find(':') != std::string_view::npos ? "./" : "";
  out += escapePath(seg);
  return out;
}

// The last segment of a "/"-separated path: "." for "", "/" for only slashes.
std::string_view baseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool hasDotDotSegment(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

// Opens `path` for reading. O_NONBLOCK keeps a FIFO or device placed in the tree from blocking the
// open (it has no effect on regular files). A path holding a NUL byte names no file: ENOENT.
UniqueFd openPath(const std::string& path, int& err) {
  auto [fd, e] = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // open(2) gives no EINVAL for these flags: it is openFile's answer to a NUL byte.
  err = !e ? 0 : errno == EINVAL ? ENOENT : errno;
  return std::move(fd);
}

Reply openFailure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:  // no file can have such a name
      return notFound();
    case EACCES:
    case EPERM: return errorReply(403, "403 Forbidden");
    default: return errorReply(500, "500 Internal Server Error");
  }
}

// No "Last-Modified" is sent for a file whose time is the epoch, and none of the date
// preconditions apply to it.
bool zeroTime(const struct stat& st) { return st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0; }

// True when the "If-Modified-Since" of a GET or HEAD is not older than the time of `st`, in whole
// seconds.
bool notModifiedSince(const Request& req, const struct stat& st) {
  if (!isGetOrHead(req) || zeroTime(st)) return false;
  std::string_view ims = req.headers.get("If-Modified-Since");
  if (ims.empty()) return false;
  std::optional<int64_t> t = parseHttpDate(ims);
  return t && st.st_mtim.tv_sec <= *t;
}

// Whether an "If-Match" / "If-None-Match" list holds "*". No entity tag is ever sent, so a tag
// never matches; a list that stops parsing matches nothing further.
bool listHasStar(std::string_view v) {
  while (!v.empty()) {
    char c = v.front();
    if (c == ' ' || c == '\t' || c == ',') {
      v.remove_prefix(1);
    } else if (c == '*') {
      return true;
    } else {
      if (v.starts_with("W/")) v.remove_prefix(2);
      if (v.empty() || v.front() != '"') return false;
      size_t close = v.find('"', 1);
      if (close == std::string_view::npos) return false;
      v.remove_prefix(close + 1);
    }
  }
  return false;
}

enum class Precondition { proceed, notModified, failed };

Precondition checkPreconditions(const Request& req, const struct stat& st) {
  const int64_t mtime = st.st_mtim.tv_sec;
  std::string_view im = req.headers.get("If-Match");
  if (!im.empty()) {
    if (!listHasStar(im)) return Precondition::failed;
  } else if (std::string_view ius = req.headers.get("If-Unmodified-Since");
             !ius.empty() && !zeroTime(st)) {
    std::optional<int64_t> t = parseHttpDate(ius);
    if (t && mtime > *t) return Precondition::failed;
  }
  std::string_view inm = req.headers.get("If-None-Match");
  if (!inm.empty()) {
    if (listHasStar(inm))
      return isGetOrHead(req) ? Precondition::notModified : Precondition::failed;
  } else if (notModifiedSince(req, st)) {
    return Precondition::notModified;
  }
  return Precondition::proceed;
}

// The "Range" header to honour: none when an "If-Range" of a GET or HEAD is not the file's time.
std::string_view honouredRange(const Request& req, const struct stat& st) {
  std::string_view range = req.headers.get("Range");
  if (range.empty() || !isGetOrHead(req)) return range;
  std::string_view ir = req.headers.get("If-Range");
  if (ir.empty()) return range;
  if (zeroTime(st)) return {};
  std::optional<int64_t> t = parseHttpDate(ir);  // an entity tag does not read as a date
  return t && *t == st.st_mtim.tv_sec ? range : std::string_view();
}

// 60 hexadecimal digits from the system's random source, fresh for every reply, so the content of
// a file cannot forge a part boundary.
std::string makeBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof raw) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (size_t i = got; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(gen());
  }
  std::string b;
  b.reserve(60);
  for (unsigned char c : raw) {
    b.push_back(kHexDigits[c >> 4]);
    b.push_back(kHexDigits[c & 15]);
  }
  return b;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// A reply of only a status line and headers (304, 412).
Reply statusOnly(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

// The content type of the open file `fd` named `name`: by the extension, else sniffed from its
// first bytes; none for a file that cannot be read at an offset.
std::optional<std::string> contentTypeOf(std::string_view name, int fd) {
  std::string ctype(systemMimeTable().find(extensionOf(name)));
  if (!ctype.empty()) return ctype;
  // pread leaves the file position alone, so nothing needs rewinding; a file that has no position
  // to read at (a FIFO) is the one that cannot be rewound.
  char head[512];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ESPIPE) return std::nullopt;
  return std::string(sniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)));
}

}  // namespace

bool isByteRange(std::string_view range) {
  size_t eq = range.find('=');
  return eq == std::string_view::npos || iequals(trim(range.substr(0, eq), " \t"), "bytes");
}

Reply unsatisfiable(const RangeSet& rs, uint64_t size, bool standard) {
  Reply r = errorReply(416, rs.err.text);
  if (rs.noOverlap || standard)
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
  return r;
}

namespace {

// Adds the parts of a multipart range reply to `r`, each its boundary line, "Content-Range" and
// "Content-Type" (`ctype`), a blank line and its bytes; the text between two file ranges travels as
// one piece. Returns the body's length; `ctype` becomes the multipart type.
uint64_t addParts(FileBody& r, const std::vector<ByteRange>& ranges, uint64_t size,
                  std::string& ctype) {
  std::string boundary = makeBoundary();
  uint64_t length = 0;
  r.pieces.reserve(ranges.size() * 2 + 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head =
        fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                    boundary, contentRange(ranges[i], size), ctype);
    length += head.size() + ranges[i].length;
    r.pieces.push_back({std::move(head), -1, 0});
    r.pieces.push_back({"", static_cast<int64_t>(ranges[i].start), ranges[i].length});
  }
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  length += tail.size();
  r.pieces.push_back({std::move(tail), -1, 0});
  ctype = "multipart/byteranges; boundary=" + boundary;
  return length;
}

// The reply carrying the open file `fd` of `size` bytes: all of it (200) when `ranges` is empty,
// else the one range or the multipart of several (206).
Reply fileBody(const Request& req, UniqueFd fd, uint64_t size, const std::vector<ByteRange>& ranges,
               std::string ctype) {
  Reply r;
  r.headOnly = req.method == "HEAD";
  FileBody& body = r.body.emplace<FileBody>();
  uint64_t length = size;
  std::string contentRangeValue;
  if (ranges.size() == 1) {
    r.status = 206;
    contentRangeValue = contentRange(ranges[0], size);
    body.pieces.push_back({"", static_cast<int64_t>(ranges[0].start), ranges[0].length});
    length = ranges[0].length;
  } else if (ranges.size() > 1) {
    r.status = 206;
    length = addParts(body, ranges, size, ctype);
  } else if (size > 0) {
    body.pieces.push_back({"", 0, size});
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Length", std::to_string(length));
  if (!contentRangeValue.empty())
    r.headers.emplace_back("Content-Range", std::move(contentRangeValue));
  r.headers.emplace_back("Content-Type", std::move(ctype));
  body.file = std::move(fd);
  return r;
}

// The reply to `req` for the open file `fd` (`name` gives its extension), before its
// "Last-Modified": the preconditions, then the content type, then the ranges, then the body. The
// bytes sent are those of `sent` (a precompressed sibling) when it is open, else of `fd`.
// `standard`: ranges of other units are ignored and every 416 says the size.
Reply fileReply(const Request& req, std::string_view name, UniqueFd fd, const struct stat& st,
                UniqueFd sent, const struct stat& sentSt, bool standard) {
  switch (checkPreconditions(req, st)) {
    case Precondition::failed: return statusOnly(412);
    case Precondition::notModified: return statusOnly(304);
    case Precondition::proceed: break;
  }
  std::optional<std::string> ctype = contentTypeOf(name, fd.get());
  if (!ctype) return errorReply(500, "seeker can't seek");
  const struct stat& bodySt = sent ? sentSt : st;
  const uint64_t size = bodySt.st_size > 0 ? static_cast<uint64_t>(bodySt.st_size) : 0;
  std::vector<ByteRange> ranges;
  std::string_view range = honouredRange(req, st);
  if (standard && !isByteRange(range)) range = {};
  if (!range.empty()) {
    RangeSet rs = parseRange(range, size);
    if (rs.err) return unsatisfiable(rs, size, standard);
    // A set that could amplify the reply (overlaps, disorder, many parts, more than the file) is
    // answered with the whole file.
    if (servableAsParts(rs, size)) ranges = std::move(rs.ranges);
  }
  return fileBody(req, sent ? std::move(sent) : std::move(fd), size, ranges, std::move(*ctype));
}

// The precompressed form of a file to send: its sibling open, and which coding it is in.
struct Sibling {
  UniqueFd fd;
  struct stat st {};
  Coding coding = Coding::identity;
  bool any = false;  // some sibling is there, sent or not: the reply depends on "Accept-Encoding"
};

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file found with no sibling at all: the file as it statted, its directory's modification time
// then and when that was last seen. Making, renaming or removing a sibling changes that time, so
// while the directory stats as it did, one stat of it stands for the three opens; and for a second
// after it was seen, not even that: a sibling made shows within a second.
struct NoSibling {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  timespec dirMtime;
  time_t seen;  // CLOCK_MONOTONIC seconds
};
// Each loop's own, of a bounded size: emptied when full.
constexpr size_t kNoSiblingEntries = 4096;
thread_local std::unordered_map<std::string, NoSibling> noSiblings;

time_t monotonicSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t.tv_sec;
}

std::string dirOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The sibling of the regular file `name` (FILE.br, FILE.zst or FILE.gz, a regular file not older
// than the file of `st`) in the coding `req` takes, the server's order breaking ties.
Sibling siblingFor(const Request& req, const std::string& name, const struct stat& st) {
  Sibling out;
  struct stat dst;
  bool dirStats = false;
  auto known = noSiblings.find(name);
  if (known != noSiblings.end()) {
    NoSibling& n = known->second;
    if (n.dev == st.st_dev && n.ino == st.st_ino && sameTime(n.mtime, st.st_mtim)) {
      const time_t now = monotonicSeconds();
      if (now - n.seen < 1) return out;
      dirStats = ::stat(dirOf(name).c_str(), &dst) == 0;
      if (dirStats && sameTime(n.dirMtime, dst.st_mtim)) {
        n.seen = now;
        return out;
      }
    }
    noSiblings.erase(known);
  }
  if (!dirStats) dirStats = ::stat(dirOf(name).c_str(), &dst) == 0;
  UniqueFd fds[kCodings];
  struct stat sts[kCodings];
  unsigned present = 0;
  bool none = true;  // no sibling of any kind, not even a stale one
  for (Coding c : kPreferred) {
    int err;
    UniqueFd fd = openPath(name + std::string(siblingExtension(c)), err);
    if (fd || err != ENOENT) none = false;
    struct stat& s = sts[indexOf(c)];
    if (!fd || ::fstat(fd.get(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    const bool stale =
        s.st_mtim.tv_sec < st.st_mtim.tv_sec ||
        (s.st_mtim.tv_sec == st.st_mtim.tv_sec && s.st_mtim.tv_nsec < st.st_mtim.tv_nsec);
    if (stale) continue;
    present |= 1u << indexOf(c);
    fds[indexOf(c)] = std::move(fd);
  }
  if (!present) {
    // Only a directory whose time lies a second behind: a sibling made within the clock's tick
    // of the last change would leave the time as it was.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (none && dirStats && dst.st_mtim.tv_sec + 1 < now.tv_sec) {
      if (noSiblings.size() >= kNoSiblingEntries) noSiblings.clear();
      noSiblings[name] =
          NoSibling{st.st_dev, st.st_ino, st.st_mtim, dst.st_mtim, monotonicSeconds()};
    }
    return out;
  }
  out.any = true;
  // The site chose to make the sibling: it goes out whatever the file's size.
  Coding c = choose(parseAcceptEncoding(req.headers.get("Accept-Encoding")), kMinCoded, kPreferred,
                    present);
  if (c == Coding::identity) return out;
  out.coding = c;
  out.fd = std::move(fds[indexOf(c)]);
  out.st = sts[indexOf(c)];
  return out;
}

// Sends the open file `fd` (`name` gives its extension) by the file sending rules, or its
// precompressed sibling when the request takes its coding; every reply to it, refusals included,
// carries the file's "Last-Modified", and "Vary" when it has a sibling.
Reply sendFile(const Request& req, const std::string& name, UniqueFd fd, const struct stat& st,
               bool standard) {
  Sibling sib = siblingFor(req, name, st);
  Reply r = fileReply(req, name, std::move(fd), st, std::move(sib.fd), sib.st, standard);
  if (sib.coding != Coding::identity && (r.status == 200 || r.status == 206)) {
    r.headers.emplace_back("Content-Encoding", std::string(tokenOf(sib.coding)));
  }
  if (sib.any) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (!zeroTime(st)) r.headers.emplace_back("Last-Modified", formatHttpDate(st.st_mtim.tv_sec));
  return r;
}

// The entries of a directory but "." and "..", with whether each is a directory, and the errno of
// a failure to read it (0: none).
struct Entries {
  std::vector<std::pair<std::string, bool>> list;
  int err = 0;
};

// Reads the open directory `dirFd` through a descriptor of its own, leaving `dirFd` open.
Entries readEntries(int dirFd) {
  Entries out;
  int own = ::dup(dirFd);
  DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
  if (dir == nullptr) {
    out.err = errno;
    if (own >= 0) ::close(own);
    return out;
  }
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      out.err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // A symbolic link to a directory is listed as what it is, a link: no "/".
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat s;
      isDir =
          ::fstatat(::dirfd(dir), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode);
    }
    out.list.emplace_back(std::string(n), isDir);
  }
  ::closedir(dir);
  return out;
}

// The listing page of `entries` in the order given: one link per entry, a directory's with "/".
Reply listingPage(std::vector<std::pair<std::string, bool>> entries) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  std::string& b = r.text();
  b = "<pre>\n";
  for (auto& [entry, isDir] : entries) {
    if (isDir) entry.push_back('/');
    b.append("<a href=\"");
    if (entry.find(':') != std::string::npos) b.append("./");
    // The percent-encoding keeps "&", which the attribute must still write as a character
    // reference.
    for (char c : escapePath(entry)) {
      if (c == '&') b.append("&amp;");
      else b.push_back(c);
    }
    b.append("\">");
    htmlEscapeTo(b, entry);
    b.append("</a>\n");
  }
  b.append("</pre>\n");
  return r;
}

Reply listDirectory(const Request& req, const std::string& name, UniqueFd fd,
                    const struct stat& st) {
  if (notModifiedSince(req, st)) return statusOnly(304);
  Reply r = internal::dirList(fd.get(), name);
  if (r.status == 200) {
    if (!zeroTime(st)) r.headers.emplace_back("Last-Modified", formatHttpDate(st.st_mtim.tv_sec));
    r.headOnly = req.method == "HEAD";
  }
  return r;
}

// Steps shared by both responders once `name` is open: a directory's "index.html" or its
// listing, else the file.
Reply serveOpened(const Request& req, const std::string& name, UniqueFd fd, const struct stat& st,
                  bool standard) {
  // A FIFO, socket or device would block a read (or never end): refused as unreadable.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return openFailure(EIO);
  if (!S_ISDIR(st.st_mode)) return sendFile(req, name, std::move(fd), st, standard);
  std::string index = name;
  if (index.ends_with('/')) index.pop_back();
  index += kIndexPage;
  int err;
  UniqueFd indexFd = openPath(index, err);
  struct stat ist;
  // An "index.html" that is itself a directory is not a page: the outer directory is listed.
  if (indexFd && ::fstat(indexFd.get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
    if (!S_ISREG(ist.st_mode)) return openFailure(EIO);
    return sendFile(req, index, std::move(indexFd), ist, standard);
  }
  return listDirectory(req, name, std::move(fd), st);
}

}  // namespace

namespace internal {

Reply dirList(int dirFd, const std::string& name) {
  auto [entries, err] = readEntries(dirFd);
  if (err != 0) {
    // The directory's name comes from the request path: escaped, so it cannot forge a record.
    log::error("http: error reading directory: {}", logSafe(osError("readdirent", name, err).text));
    return errorReply(500, "Error reading directory");
  }
  std::sort(entries.begin(), entries.end());
  return listingPage(std::move(entries));
}

}  // namespace internal

Reply serveTree(const Request& req, std::string_view root, std::string_view rest, bool standard) {
  if (standard && !isGetOrHead(req)) {
    Reply r = statusOnly(405);
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (rest.ends_with(kIndexPage)) return redirect(req, "./");
  std::string clean = cleanPath(rest);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string full = root.empty() ? "." : std::string(root);
  if (clean != "/") {
    if (full.back() != '/') full.push_back('/');
    full.append(clean, 1);
  }

  int err;
  UniqueFd fd = openPath(full, err);
  if (!fd) return openFailure(err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return openFailure(errno);

  const bool slash = rest.ends_with('/');
  if (S_ISDIR(st.st_mode) && !slash) return redirect(req, relativeSegment(baseOf(rest)) + "/");
  if (!S_ISDIR(st.st_mode) && slash) {
    std::string_view base = baseOf(rest);
    if (base == "/" || base == ".") base = {};
    return redirect(req, "../" + escapePath(base));
  }
  return serveOpened(req, full, std::move(fd), st, standard);
}

Reply serveFile(const Request& req, const std::string& name, bool standard) {
  if (hasDotDotSegment(req.path)) return errorReply(400, "invalid URL path");
  if (std::string_view(req.path).ends_with(kIndexPage)) return redirect(req, "./");
  int err;
  UniqueFd fd = openPath(name, err);
  if (!fd) return openFailure(err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return openFailure(errno);
  return serveOpened(req, name, std::move(fd), st, standard);
}

}  // namespace quippa::http
