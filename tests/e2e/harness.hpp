#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `rel` below the directory, creating parent directories.
  void write(const std::string& rel, std::string_view content) const;
  // The contents of `rel`, or empty when it cannot be read.
  std::string read(const std::string& rel) const;
  void mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

// The outcome of a program run to its end.
struct Outcome {
  int exitCode = -1;  // -1: killed or timed out
  std::string out;
  std::string err;
};

// Starts the quippa binary with `args` (argv[0] included) in `cwd`, standard input on /dev/null,
// standard output on `outFd` and standard error on `errFd` (or closed, when -1).
// With a `launcher` (a program and its arguments, such as {"/usr/bin/prlimit", "--nofile=1024"}),
// that program runs with the quippa binary's path and `args` behind it, and execs it in turn.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, int outFd, int errFd,
            const std::vector<std::string>& launcher = {});

// Runs the quippa binary with `args` (argv[0] included) in `cwd`, waits at most `timeoutMs`.
Outcome runQuippa(const std::vector<std::string>& args, const std::string& cwd,
                  int timeoutMs = 5000);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Whether process `pid` holds a socket listening on TCP port `port`: one of its descriptors is a
// socket whose inode /proc/net/tcp or tcp6 lists in the LISTEN state on that port. Parallel tests
// may draw the same free port, and a server that answers on it may be another test's.
bool listensOn(pid_t pid, int port);

// A quippa process serving on a free loopback port from its own scratch directory. Its quippa.cfg
// holds bind_addr=127.0.0.1, the port, then `extraConfig`; `setup` may place files before it
// starts. By default the directory holds an empty "pastes/". Its standard output goes to /dev/null,
// its standard error to `errFd` (-1: /dev/null too). A `launcher` starts it as spawn says.
class Server {
 public:
  explicit Server(std::string extraConfig = "",
                  const std::function<void(const ScratchDir&)>& setup = {}, int errFd = -1,
                  const std::vector<std::string>& launcher = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const ScratchDir& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // A connected socket to the server (the caller closes it).
  int connect() const;
  // Sends `bytes`, closes the sending side and reads until the server closes: the exact reply
  // bytes.
  std::string exchange(std::string_view bytes) const;
  // The log file's contents once the server's log writer, which writes after the reply, has
  // caught up: read until they stay the same for 20 ms (at most 2 s).
  std::string log() const;
  // Kills the server and waits for it.
  void stop();
  // Sends `sig` to the server.
  void signal(int sig) const;
  // Waits at most `timeoutMs` for the server to end: its wait status, or -1 when it still runs.
  int waitExit(int timeoutMs);
  // Holds the server to the descriptors it has open now and `spare` more (its soft limit), then
  // opens `clients` connections to it: the sockets that connected (the caller closes them); empty
  // when the limit could not be set.
  std::vector<int> crowdOut(int spare, int clients) const;
  // Gives the server its soft descriptor limit back, up to the hard one.
  void lift() const;

 private:
  ScratchDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The body of `reply`: what follows its head, as sent (chunk framing included).
std::string bodyOf(const std::string& reply);

// The body of `reply` with any chunk framing taken off.
std::string dechunk(const std::string& reply);

// The value of the sample `series` (name and labels exactly) in the scrape `text`, or -1. The
// series is found after a line feed, so a caller that may have it on the first line puts one first.
long long sampleOf(const std::string& text, const std::string& series);

// A request of `method` for `target` on a connection that closes after it, with extra header lines
// `headers` (each ending in "\r\n") and, for POST, `body` as a URL-encoded form.
std::string request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::string_view body = "");

// Sends all of `bytes` on `fd`; false on failure.
bool sendAll(int fd, std::string_view bytes);
// Reads until end of file, or until `timeoutMs` passes without data.
std::string readAll(int fd, int timeoutMs = 5000);
// Reads one HTTP reply (head plus a Content-Length or chunked body) from `fd`; `pending` keeps
// bytes read past it for the next call. Empty on a closed connection.
std::string readReply(int fd, std::string& pending, int timeoutMs = 5000);

// Polls `read` until `pred` holds of its result or `timeoutMs` passes; the last result.
std::string waitFor(const std::function<std::string()>& read,
                    const std::function<bool(const std::string&)>& pred, int timeoutMs = 5000);

// `reply` with every "Date: ..." value replaced by "DATE", so replies compare byte for byte.
std::string normalizeDate(std::string reply);

}  // namespace e2e
