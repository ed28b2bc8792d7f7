#include "ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.hpp"
#include "config.hpp"
#include "metrics.hpp"

namespace quippa {

namespace {

// Why the server cannot serve pastes now, or nothing.
Error notReady() {
  struct stat st;
  const std::string& dir = pConf.pasteDir;
  // An empty paste_dir puts the pastes in "/".
  const std::string dirPath = dir.empty() ? "/" : dir;
  if (::stat(dirPath.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("stat", dir, ENOTDIR);
  if (::access(dirPath.c_str(), W_OK | X_OK) != 0) return osError("access", dir, errno);
  for (const char* name : {"index.html", "paste.html"}) {
    std::string path = pConf.templDir + "/" + name;
    // Non-blocking: a FIFO put in a template's place must not stall the check.
    auto [fd, err] = openFile(path, O_RDONLY | O_NONBLOCK);
    if (err) return err;
    if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error{"open " + path + ": not a regular file"};
  }
  return {};
}

}  // namespace

boost::asio::awaitable<http::Reply> handleHealthy(Views& views, http::Request&) {
  Error why;
  co_await views.fileWork([&] { why = notReady(); });
  if (why) co_return http::errorReply(503, "not ready: " + why.text);
  co_return http::errorReply(200, "ok");
}

boost::asio::awaitable<http::Reply> handleMetrics(const Metrics& counters, const Views& views, http::Request&) {
  http::Reply r;
  r.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  r.body = renderMetrics(counters, views.cacheBytes());
  co_return r;
}

}  // namespace quippa
