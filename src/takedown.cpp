#include "takedown.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"

namespace quippa {

namespace {

// nginx keeps its "levels" at most three deep; a little more is room for its temporary files.
constexpr int kMaxCacheDepth = 5;
// An entry's "KEY:" line comes right after its fixed binary header.
constexpr size_t kCacheHeadBytes = 8192;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL or cache key, as a server that decodes it sees it: what follows the scheme
// and host, without the query, percent-decoded, in segments without empty and "." ones, ".."
// taking the one before it.
std::vector<std::string> pathSegments(std::string_view key) {
  size_t scheme = key.find("://");
  size_t from = key.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (from == std::string_view::npos) return {};
  std::string_view path = key.substr(from);
  path = path.substr(0, path.find('?'));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    int hi = 0, lo = 0;
    if (path[i] == '%' && i + 2 < path.size() && (hi = hexValue(path[i + 1])) >= 0 &&
        (lo = hexValue(path[i + 2])) >= 0) {
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string seg = decoded.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    start = end + 1;
  }
  return segments;
}

// The key of a cache entry open on `fd`: its "KEY: " line, or empty when it has none.
std::string entryKey(int fd) {
  std::string head(kCacheHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view h(head.data(), got);
  size_t at = h.find("\nKEY: ");
  if (at == std::string_view::npos) return {};
  h.remove_prefix(at + 6);
  size_t end = h.find('\n');
  if (end == std::string_view::npos) return {};
  return std::string(h.substr(0, end));
}

// Purges the directory open on `dir` (at `path`) and the directories below it, to `depth` levels.
void purgeDir(int dir, const std::string& path, std::string_view id, int depth, CachePurge& out) {
  // fdopendir takes the descriptor: walk a duplicate, and open entries relative to the original.
  int walkFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (walkFd < 0) {
    out.err = osError("dup", path, errno);
    return;
  }
  DIR* walk = ::fdopendir(walkFd);
  if (walk == nullptr) {
    out.err = osError("opendir", path, errno);
    ::close(walkFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(walk)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(walk);
  for (const std::string& name : names) {
    std::string at = path + "/" + name;
    // O_NOFOLLOW and O_NONBLOCK: a link is refused, a fifo does not hold the walk.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a link, or an entry nginx removed meanwhile
    UniqueFd entry(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) purgeDir(fd, at, id, depth - 1, out);
      if (out.err) return;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string key = entryKey(fd);
    if (key.empty() || !cacheKeyNamesPaste(key, id)) continue;
    // The name, not the file: a link put in its place meanwhile goes, and nothing it names.
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      out.err = osError("unlink", at, errno);
      return;
    }
    out.removed.push_back({at, std::move(key)});
  }
}

}  // namespace

bool isPasteId(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error removePaste(const std::string& pasteDir, std::string_view id) {
  if (!isPasteId(id)) return Error{"not a paste ID (16 digits 0-9a-f)"};
  auto [dir, err] = openFile(pasteDir, O_RDONLY | O_DIRECTORY);
  if (err) return err;
  std::string name(id);
  std::string path = pasteDir + "/" + name;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return osError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file: left alone"};
  // unlinkat removes the name, never what a link put there since would point to, and refuses a
  // directory.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return osError("unlink", path, errno);
  return {};
}

bool cacheKeyNamesPaste(std::string_view key, std::string_view id) {
  if (!isPasteId(id)) return false;
  std::vector<std::string> segs = pathSegments(key);
  if (segs.empty() || segs[0] != id) return false;
  if (segs.size() == 1) return true;
  return segs.size() == 2 && (segs[1] == "raw" || segs[1] == "text" || segs[1] == "json");
}

CachePurge purgeCache(const std::string& cacheDir, std::string_view id) {
  CachePurge out;
  auto [dir, err] = openFile(cacheDir, O_RDONLY | O_DIRECTORY);
  if (err) {
    out.err = err;
    return out;
  }
  purgeDir(dir.get(), cacheDir, id, kMaxCacheDepth, out);
  return out;
}

}  // namespace quippa
