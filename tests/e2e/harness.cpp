#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "quippa-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make everything writable again so a test that removed permissions still cleans up.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Missing parent directories are created, and an existing file is replaced.
void ScratchDir::write(const std::string& rel, std::string_view content) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string.
std::string ScratchDir::read(const std::string& rel) const {
  std::ifstream f(fs::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ScratchDir::mkdir(const std::string& rel) const {
  fs::create_directories(fs::path(path_) / rel);
}

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads whatever `fd` delivers until EOF or `timeoutMs` of silence.
void drain(int fd, std::string& out, int timeoutMs) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh after each read, so it limits silence and not the total time.
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, int outFd, int errFd,
            const std::vector<std::string>& launcher) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    if (errFd >= 0) ::dup2(errFd, 2);
    else ::close(2);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
    if (!launcher.empty()) argv.push_back(const_cast<char*>(QUIPPA_BINARY));
    for (size_t i = launcher.empty() ? 0 : 1; i < args.size(); ++i)
      argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(launcher.empty() ? QUIPPA_BINARY : launcher[0].c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

Outcome runQuippa(const std::vector<std::string>& args, const std::string& cwd, int timeoutMs) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  // The parent closes its copies of the write ends next. While it held them, the pipes could not
  // reach end of file.
  pid_t pid = spawn(args, cwd, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool done = false;
  // Both pipes are read while waiting, since a child that filled one would block and never exit.
  // Each poll waits at most 20 ms, so the exit and the deadline are checked regularly.
  while (!done) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ::poll(p, 2, 20);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) done = true;
    else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      done = true;
    }
  }
  setNonBlocking(out[0]);
  setNonBlocking(err[0]);
  // Picks up output written between the last read and the exit. A timeout of 0 takes what is there
  // without waiting for more.
  drain(out[0], run.out, 0);
  drain(err[0], run.err, 0);
  ::close(out[0]);
  ::close(err[0]);
  // -1 stands for an end by signal, which includes the SIGKILL sent at the deadline.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The port is
  // released before returning, so another process can take it first.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool listensOn(pid_t pid, int port) {
  std::vector<std::string> inodes;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && local.ends_with(want)) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    ec.clear();
  }
  return false;
}

Server::Server(std::string extraConfig, const std::function<void(const ScratchDir&)>& setup,
               int errFd, const std::vector<std::string>& launcher) {
  dir_.mkdir("pastes");
  if (setup) setup(dir_);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    dir_.write("quippa.cfg",
               "bind_addr=127.0.0.1\nbind_port=" + std::to_string(port_) + "\n" + extraConfig);
    int devnull = ::open("/dev/null", O_WRONLY);
    pid_ = spawn({"quippa"}, dir_.path(), devnull, errFd >= 0 ? errFd : devnull, launcher);
    ::close(devnull);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // exited: the port may have been taken meanwhile; try another
      }
      // Answering is not enough: the port may be another test's server's.
      if (listensOn(pid_, port_)) {
        int fd = connect();
        if (fd >= 0) {
          ::close(fd);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }
  throw std::runtime_error("quippa did not start; log:\n" + log());
}

Server::~Server() { stop(); }

void Server::stop() {
  // Makes repeated calls harmless, for example an explicit stop followed by the destructor.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void Server::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the raw wait status, not the exit code: on Linux, exit code 1 arrives as 256. -1 means
// that no child is running or that time ran out, in which case the child keeps running.
int Server::waitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string waitFor(const std::function<std::string()>& read,
                    const std::function<bool(const std::string&)>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string got = read();
    if (pred(got) || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<int> Server::crowdOut(int spare, int clients) const {
  const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
  const auto open = std::distance(fs::directory_iterator(fds), fs::directory_iterator());
  std::vector<int> held;
  rlimit now{};
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &now) != 0) return held;
  const rlimit low{static_cast<rlim_t>(open + spare), now.rlim_max};
  if (::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr) != 0) return held;
  for (int i = 0; i < clients; ++i) {
    int fd = connect();
    if (fd >= 0) held.push_back(fd);
  }
  return held;
}

void Server::lift() const {
  rlimit now{};
  if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &now) != 0) return;
  now.rlim_cur = now.rlim_max;
  ::prlimit(pid_, RLIMIT_NOFILE, &now, nullptr);
}

// Gives a new blocking socket that the caller must close, or -1 if the connection fails.
int Server::connect() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Server::log() const {
  // Records land after the reply, from the log's writer thread: the file counts as caught up once
  // it stays the same over four reads 25 ms apart, which a loaded machine's scheduling rarely
  // beats.
  std::string last = dir_.read("quippa.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int same = 0;
  while (same < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string now = dir_.read("quippa.log");
    if (now == last) {
      ++same;
    } else {
      same = 0;
      last = std::move(now);
    }
  }
  return last;
}

std::string bodyOf(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

std::string dechunk(const std::string& reply) {
  std::string body = bodyOf(reply);
  if (reply.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return body;
  std::string out;
  for (size_t p = 0;;) {
    size_t eol = body.find("\r\n", p);
    if (eol == std::string::npos || eol == p) return out;
    size_t n = std::strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
}

long long sampleOf(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + series.size() + 2);
}

std::string request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n");
  req.append(headers);
  if (method == "POST") {
    req.append("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  return req.append("\r\n").append(body);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE would end the test
    // process. A call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readAll(int fd, int timeoutMs) {
  std::string out;
  drain(fd, out, timeoutMs);
  return out;
}

std::string Server::exchange(std::string_view bytes) const {
  int fd = connect();
  if (fd < 0) return {};
  // The result is ignored, as the server may have replied before it stopped reading. Closing the
  // write side then tells it that no more requests follow.
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

namespace {

// The length of one complete reply at the front of `buf`, or 0 when it is not all there yet.
size_t completeReply(const std::string& buf) {
  size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::string head = buf.substr(0, headEnd + 2);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t bodyStart = headEnd + 4;
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    size_t pos = bodyStart;
    for (;;) {
      size_t eol = buf.find("\r\n", pos);
      if (eol == std::string::npos) return 0;
      size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) {
        size_t end = buf.find("\r\n", eol + 2);  // no trailers expected
        return end == std::string::npos ? 0 : end + 2;
      }
      pos = eol + 2 + size + 2;
      if (pos > buf.size()) return 0;
    }
  }
  size_t cl = lower.find("\r\ncontent-length: ");
  size_t len = 0;
  if (cl != std::string::npos && !head.starts_with("HTTP/1.1 304") &&
      !head.starts_with("HTTP/1.0 304")) {
    len = std::stoul(head.substr(cl + 18));
  }
  return buf.size() >= bodyStart + len ? bodyStart + len : 0;
}

}  // namespace

// Use one pending string per connection, starting empty. It is checked before any read, so a
// second reply that arrived with the first is returned without waiting. An empty result means a
// timeout, a closed connection or an error, and a partial reply then stays in pending.
std::string readReply(int fd, std::string& pending, int timeoutMs) {
  char buf[65536];
  for (;;) {
    if (size_t n = completeReply(pending)) {
      std::string reply = pending.substr(0, n);
      pending.erase(0, n);
      return reply;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string normalizeDate(std::string reply) {
  // The leading line break ties the match to a field named exactly Date.
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(reply, date, "\r\nDate: DATE\r\n");
}

}  // namespace e2e
