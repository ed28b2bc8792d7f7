#include "configtest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/notify.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "readiness.hpp"

namespace quippa {

namespace {

// A line to standard error, with the journal's priority when that is the journal: the problems
// and a failed test are errors, since the start they precede will not happen.
void say(log::Level level, const std::string& text) { log::toStderr(level, text); }

// Tells the service manager that runs the check (the unit's ExecStartPre=, with NotifyAccess=exec)
// the first thing found wrong, as the unit's status text: systemctl status shows it beside the
// failed start, through the restarts and once the start limit has the unit failed. Nothing is sent
// without NOTIFY_SOCKET, and the datagram is sent from a socket bound to no address.
void tellManager(const std::string& first) {
  NotifyEnv env = parseNotifyEnv(std::getenv("NOTIFY_SOCKET"), nullptr, nullptr, ::getpid());
  Notifier notifier(env.socket);
  (void)notifier.send("STATUS=" + first);
}

// The directory a new file `path` would be made in.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error logFileProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Start-up's flags without O_CREAT, and without waiting on a FIFO.
    auto [fd, err] = openFile(path, O_RDWR | O_APPEND | O_NONBLOCK);
    if (!err) return {};
    // As start-up does: standard error or output on a socket (the journal's) is written to as it
    // is.
    int standard = path == "/dev/stderr" ? 2 : path == "/dev/stdout" ? 1 : -1;
    if (err.code == ENXIO && standard >= 0 && ::fcntl(standard, F_GETFD) != -1) return {};
    return err;
  }
  if (errno != ENOENT) return osError("stat", path, errno);
  std::string dir = parentOf(path);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return osError("access", dir, errno);
  return {};
}

Error staticDirProblem(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("stat", dir, ENOTDIR);
  return {};
}

int testConfig(const std::string& confFile) {
  config c;
  size_t complaints = 0;
  std::string first;
  std::vector<Error> problems;
  // Start-up runs on the defaults when the file cannot be opened; a test of it says so and fails.
  if (Error err = parseConfig(confFile, c, &complaints, &first)) problems.push_back(std::move(err));
  for (Error err :
       {pasteDirProblem(c.pasteDir), templatesProblem(c.templDir), staticDirProblem(c.staticDir),
        logFileProblem(c.logFile), c.accessLog.empty() ? Error{} : logFileProblem(c.accessLog),
        http::checkListenAddress(c.bindAddr, c.bindPort)}) {
    if (err) problems.push_back(std::move(err));
  }
  for (const Error& err : problems) say(log::Level::error, "quippa: " + err.text + "\n");
  bool good = complaints == 0 && problems.empty();
  say(good ? log::Level::info : log::Level::error,
      fmt::format("quippa: configuration file {} test {}\n", confFile,
                  good ? "is successful" : "failed"));
  if (!good) tellManager(!first.empty() ? first : "quippa: " + problems.front().text);
  return good ? 0 : 1;
}

}  // namespace quippa
