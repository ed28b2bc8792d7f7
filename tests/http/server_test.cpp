/*
 * Runs the HTTP server on a loopback port and checks, mostly byte for byte, what it sends back
 * over plain client sockets. TestServer starts listenAndServe on a thread of its own, waits until
 * the port is known, and stops and joins it when the test ends. Most tests send a whole request
 * with roundTrip(), which half-closes and reads until the server closes; those that need an open
 * connection work on the descriptor themselves. Replies carry the current date, so blankDate()
 * replaces it before texts are compared. Handlers run on the server's threads and report through
 * their reply or through variables captured from the test.
 */
#include "http/server.hpp"

// GCC 12 mistakes Asio's coroutine frame allocator for a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace quippa::http {
namespace {

using Awaitable = boost::asio::awaitable<Reply>;

// A server on an ephemeral loopback port, run on its own thread with `handler`.
class TestServer {
 public:
  // Returns only once the server listens, so a test can connect at once. The port "0" passed below
  // lets the system choose a free one, and onListening reports which.
  explicit TestServer(Handler handler, std::string addr = "127.0.0.1") {
    ServerOptions o;
    o.threads = 2;
    // Called from the server's side while the constructor waits, so the port and the stop function
    // are published under mu_.
    o.onListening = [this](unsigned short port, std::function<void()> stop) {
      std::lock_guard<std::mutex> g(mu_);
      port_ = port;
      stop_ = std::move(stop);
      cv_.notify_all();
    };
    // The thread goes on after the constructor has returned, so it takes its own handler, address
    // and options instead of references to the parameters.
    thread_ = std::thread([this, h = std::move(handler), addr, o] {
      Error err = listenAndServe(addr, "0", h, o);
      // This point is reached both when the server could not start and when it was stopped. The
      // constructor needs the first case, or it would wait for ever for a port.
      std::lock_guard<std::mutex> g(mu_);
      result_ = err;
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    // Zero can stand for "not known yet" because a listening TCP socket is never given port 0.
    cv_.wait(l, [this] { return port_ != 0 || done_; });
    if (done_) throw std::runtime_error("server did not start: " + result_.text);
  }
  ~TestServer() {
    {
      // The lock ends with this block, before the join: the server thread takes mu_ once more
      // after listenAndServe returns, so joining with the lock held would deadlock.
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) stop_();
    }
    thread_.join();
  }
  // Needs no lock: the constructor has already seen the port under mu_ before any caller can ask
  // for it.
  unsigned short port() const { return port_; }

  // Opens a blocking connection over IPv4, or over IPv6 when asked, which needs a server listening
  // on an IPv6 address such as "::". The caller owns the descriptor and closes it.
  int connect(bool v6 = false) const {
    int fd;
    if (v6) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port_);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect6");
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    }
    return fd;
  }

 private:
  // Guards port_, stop_, result_ and done_ while the constructor, the destructor and the server
  // thread hand them over.
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned short port_ = 0;
  std::function<void()> stop_;
  Error result_;
  bool done_ = false;
  std::thread thread_;
};

// Loops because send() may take only part of the data. A failed send ends it quietly: the server
// may refuse a request and close before reading all of it, and the reply is what the tests check.
// MSG_NOSIGNAL keeps such a close from killing the process with SIGPIPE.
void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes, or until `quietMs` pass without data (then "<open>" is appended).
std::string readUntilClose(int fd, int quietMs = 2000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The marker makes a comparison with the exact reply fail when the server left the connection
    // open, instead of letting the test hang.
    if (::poll(&p, 1, quietMs) <= 0) return out + "<open>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as a close too, and whatever arrived before it is returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `out` holds `count` bytes or the quiet time passes.
std::string readSome(int fd, size_t count, int quietMs = 2000) {
  std::string out;
  char buf[65536];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) <= 0) break;
    // Never takes more than was asked for, so bytes of a following reply stay in the socket for
    // the next read.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `bytes` and half-closes, then returns everything until the server closes.
std::string roundTrip(const TestServer& s, std::string_view bytes, bool halfClose = true) {
  int fd = s.connect();
  sendAll(fd, bytes);
  // The end of input lets the server finish a keep-alive connection instead of waiting for another
  // request. It is also how tests cut a body short: three bytes of an announced ten, then the end.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string r = readUntilClose(fd);
  ::close(fd);
  return r;
}

// Replaces every date line, so several replies on one connection can be compared at once. Each
// date shrinks from 29 characters to 1, hence the 28 added to byte counts elsewhere.
std::string blankDate(std::string s) {
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(s, date, "Date: D\r\n");
}

// Takes the text by value, so it lives in the coroutine frame however long the reply takes. No
// type is set, which leaves the choice of "Content-Type" to the server.
Awaitable textReply(std::string body) {
  Reply r;
  r.body = std::move(body);
  co_return r;
}

// Echoes what the handler sees of the request.
Awaitable echoFields(Request& req) {
  // Fields are joined by "|" in a fixed order: method, target, path, query, "q" or "-" for whether
  // there was a "?", scheme, host, version and the "X-Test" header. "/a?" gives an empty query
  // with "q", "/a" an empty query with "-".
  std::string out;
  out.append(req.method).append("|").append(req.target).append("|").append(req.path).append("|");
  out.append(req.rawQuery).append(req.hasQuery ? "|q|" : "|-|").append(req.scheme).append("|");
  out.append(req.host).append("|").append(std::to_string(req.version)).append("|");
  out.append(req.headers.get("x-test"));
  for (char& c : out) {
    if (c == '\0') c = '0';  // keep the text printable for comparisons
  }
  co_return co_await textReply(out);
}

// Reads the whole body and answers with it.
Awaitable echoBody(Request& req) {
  std::string body;
  // Small on purpose: a body of 300,000 bytes takes at least 300 reads.
  char buf[1000];
  for (;;) {
    // The error is looked at before the count, since only a count of 0 without an error means the
    // body ended properly.
    auto [n, err] = co_await req.body->read(buf, sizeof buf);
    if (err) co_return co_await textReply("error: " + err.text);
    if (n == 0) break;
    body.append(buf, n);
  }
  // The head's fields are still readable after the body went through the connection's buffer.
  std::string tail =
      req.headers.get("x-after").empty() ? "" : " " + std::string(req.headers.get("x-after"));
  // Showing at most 40 bytes keeps the reply short enough to go out with a "Content-Length", so
  // the text after its head is the answer itself.
  co_return co_await textReply("got " + std::to_string(body.size()) + ": " + body.substr(0, 40) +
                               tail);
}

// The whole reply to a refused request. It has no date and no length, the close marks its end, and
// comparing for equality also proves that nothing followed it.
constexpr std::string_view kBad =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n"
    "400 Bad Request";

TEST(Server, RequestFields) {
  TestServer s(echoFields);
  // The target arrives as sent, the path decoded and the query untouched. In the third case "%41"
  // becomes "A", "%2f" a slash and "%00" a NUL, shown as "0", while "%zz" passes because it is in
  // the query; in a path it is refused. The host comes from an absolute target, not from the
  // "Host" header.
  struct Case {
    std::string request, fields;
  } cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\nX-Test: t\r\n\r\n",
       "GET|/a/b?x=1&y|/a/b|x=1&y|q|||11|t"},
      {"GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", "GET|/a?|/a||q|||11|"},
      {"POST /%41%2fb%2F%00%e9?q=%zz HTTP/1.0\r\n\r\n",
       "POST|/%41%2fb%2F%00%e9?q=%zz|/A/b/0\xe9|q=%zz|q|||10|"},
      {"GET http://example.com:8/x%20y?z HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET|http://example.com:8/x%20y?z|/x y|z|q|http|example.com:8|11|"},
      {"GET http://example.com HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET|http://example.com|||-|http|example.com|11|"},
      {"get * HTTP/1.1\r\nHost: h\r\n\r\n", "get|*|*||-|||11|"},
      // Lines may end in a bare "\n", as hand-typed requests do.
      {"GET /lf HTTP/1.1\nHost: h\nX-Test: t\n\n", "GET|/lf|/lf||-|||11|t"},
      {"GET /mixed HTTP/1.0\r\nX-Test: t\n\r\n", "GET|/mixed|/mixed||-|||10|t"},
  };
  for (auto& c : cases) {
    std::string r = roundTrip(s, c.request);
    size_t body = r.find("\r\n\r\n");
    // Without a blank line, npos + 4 would wrap round to 3 and the wrong text would be compared.
    ASSERT_NE(body, std::string::npos) << c.request;
    EXPECT_EQ(r.substr(body + 4), c.fields) << c.request;
  }
}

TEST(Server, ClientAddress) {
  std::string seen;
  std::mutex mu;
  // A coroutine lambda has to spell out its return type, since the language does not deduce it.
  auto h = [&](Request& req) -> Awaitable {
    // Held only up to co_return, never across a suspension, where the coroutine could resume on
    // another thread.
    std::lock_guard<std::mutex> g(mu);
    seen = req.remoteAddr;
    co_return Reply{};
  };
  TestServer any(h, "::");  // IPv4 clients of a dual-stack listener show as IPv4
  int fd = any.connect();
  // The client's own address as the kernel knows it, which holds the port the server should see as
  // the remote one.
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Waiting for the close makes sure the handler has stored the address before it is compared.
  readUntilClose(fd);
  ::close(fd);
  EXPECT_EQ(seen, "127.0.0.1:" + std::to_string(ntohs(me.sin_port)));

  fd = any.connect(true);
  sockaddr_in6 me6{};
  len = sizeof me6;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me6), &len);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  readUntilClose(fd);
  ::close(fd);
  EXPECT_EQ(seen, "[::1]:" + std::to_string(ntohs(me6.sin6_port)));
}

TEST(Server, MalformedRequestsAreRefused) {
  int calls = 0;
  TestServer s([&](Request&) -> Awaitable {
    ++calls;
    co_return Reply{};
  });
  using namespace std::string_literals;
  // The "s" literals keep their full length, so the case with a NUL in a header value is sent
  // whole. The cases cover broken escapes in the path, a body length given twice or in two ways,
  // transfer codings other than a single "chunked", folded lines, a bare "\r", bad versions and
  // bad header names or values.
  const std::string cases[] = {
      "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n"s,
      "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"s,
      "GET /a% HTTP/1.1\r\nHost: h\r\n\r\n"s,
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"s,
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"s,
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc"s,
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"s,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"s,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"s,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"s,
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 3\r\n\r\nabc"s,
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\rX-B: 2\r\n\r\n"s,
      "GET / HTTP/2.0\r\n\r\n"s,
      "GET /\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"s,
      "GET / HTTP/1.1\r\nHost: h\r\n: empty\r\n\r\n"s,
  };
  for (const std::string& c : cases) {
    // Each shape is followed by a harmless request that must never be answered on its own.
    EXPECT_EQ(roundTrip(s, c + "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"), kBad) << c;
  }
  // Neither the malformed request nor the one behind it may reach the handler.
  EXPECT_EQ(calls, 0);
}

TEST(Server, HeadSizeLimit) {
  TestServer s([](Request& req) -> Awaitable {
    co_return co_await textReply(std::to_string(req.headers.get("x-pad").size()));
  });
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\nConnection: close\r\n\r\n";
  // 1 MiB plus 4096 bytes, counted from the request line to the blank line that ends the head. The
  // fixed parts take 32 and 23 bytes, so 1,052,617 bytes of padding just fit and one more is
  // answered with 431.
  const size_t limit = 1052672;
  std::string fits = start + std::string(limit - start.size() - end.size(), 'p') + end;
  std::string r = roundTrip(s, fits);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, 200);
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + std::to_string(limit - start.size() - end.size())));
  std::string over = start + std::string(limit + 1 - start.size() - end.size(), 'p') + end;
  EXPECT_EQ(
      roundTrip(s, over),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(Server, ReplyFraming) {
  std::string tmpl = "/tmp/quippa-srv-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  // Picks the reply by path, so each kind of body can be asked for with different methods and
  // versions. The file is opened anew for each request, because the reply takes over the
  // descriptor.
  TestServer s([&](Request& req) -> Awaitable {
    Reply r;
    std::string_view p = req.path;
    if (p == "/empty") co_return r;
    // The leading blank and newline must not hide the markup when the server works out the type.
    if (p == "/html") r.body = " \n<p>hi</p>";
    // 2048 bytes is the most that goes out with a length of its own. One byte more is sent chunked
    // to HTTP/1.1, with the size line "801" (hexadecimal for 2049), and to HTTP/1.0 without any
    // length, ended by the close.
    if (p == "/2048") r.body = std::string(2048, 'a');
    if (p == "/2049") r.body = std::string(2049, 'b');
    if (p == "/typed") {
      r.set("Content-Type", "x/y");
      r.body = "\x01";
    }
    // The body is dropped, and no length or type is sent for it either.
    if (p == "/304") {
      r.status = 304;
      r.body = "never sent";
    }
    if (p == "/file") {
      FileBody& b = r.body.emplace<FileBody>();
      b.file = UniqueFd(::open(tmpl.c_str(), O_RDONLY));
      r.set("Content-Length", "9");
      // An offset of -1 marks literal text; other pieces are an offset and a length in the file.
      // With "0123456789" in it, {2, 3} gives "234" and {7, 3} gives "789", so the reply is
      // "<234|789>", the 9 bytes announced above.
      b.pieces = {{"<", -1, 0}, {"", 2, 3}, {"|", -1, 0}, {"", 7, 3}, {">", -1, 0}};
      // Here the handler itself says that only the head goes out, while for a text body the server
      // leaves it out on HEAD by itself, as "/2048" shows.
      r.headOnly = req.method == "HEAD";
    }
    // The "\r" and the "\n" each become a blank, so the text stays one header value and cannot
    // start a second header line.
    if (p == "/inject") r.set("X-Echo", "a\r\nSet-Cookie: b");
    co_return r;
  });
  auto get = [&](std::string target, std::string extra = "", std::string method = "GET",
                 std::string version = "1.1") {
    return blankDate(roundTrip(s, method + " " + target + " HTTP/" + version + "\r\nHost: h\r\n" +
                                      extra + "Connection: close\r\n\r\n"));
  };
  // Includes the blank line, which pins "Connection" as the last header of the replies.
  const std::string close = "Connection: close\r\n\r\n";
  EXPECT_EQ(get("/empty"), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n" + close);
  EXPECT_EQ(get("/html"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: "
            "D\r\nContent-Length: 11\r\n" +
                close + " \n<p>hi</p>");
  EXPECT_EQ(get("/2048"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 2048\r\n" +
                close + std::string(2048, 'a'));
  EXPECT_EQ(get("/2049"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Transfer-Encoding: chunked\r\n" +
                close + "801\r\n" + std::string(2049, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(get("/2049", "", "GET", "1.0"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n" + close +
                std::string(2049, 'b'));
  EXPECT_EQ(get("/2048", "", "HEAD"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 2048\r\n" +
                close);
  EXPECT_EQ(
      get("/typed"),
      "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nDate: D\r\nContent-Length: 1\r\n" + close + "\x01");
  EXPECT_EQ(get("/304"), "HTTP/1.1 304 Not Modified\r\nDate: D\r\n" + close);
  EXPECT_EQ(get("/file"),
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nDate: D\r\n" + close + "<234|789>");
  EXPECT_EQ(get("/file", "", "HEAD"),
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nDate: D\r\n" + close);
  EXPECT_EQ(
      get("/inject"),
      "HTTP/1.1 200 OK\r\nX-Echo: a  Set-Cookie: b\r\nDate: D\r\nContent-Length: 0\r\n" + close);
  ::unlink(tmpl.c_str());
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer s(echoFields);
  auto one = [](std::string target, std::string extra = "", std::string version = "1.1") {
    return "GET " + target + " HTTP/" + version + "\r\nHost: h\r\n" + extra + "\r\n";
  };
  // Builds the reply with the date already blanked. Its length is that of the body, and "conn"
  // goes right before the blank line.
  auto reply = [](std::string body, std::string conn = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
           "D\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + conn + "\r\n" + body;
  };
  // Three pipelined requests in one write, answered in order; the third closes.
  EXPECT_EQ(blankDate(roundTrip(
                s, one("/1") + one("/2") + one("/3", "Connection: close\r\n") + one("/4"))),
            reply("GET|/1|/1||-|||11|") + reply("GET|/2|/2||-|||11|") +
                reply("GET|/3|/3||-|||11|", "Connection: close\r\n"));
  // HTTP/1.0 closes unless asked to keep the connection.
  EXPECT_EQ(blankDate(roundTrip(s, one("/a", "", "1.0") + one("/b"))),
            reply("GET|/a|/a||-|||10|", "Connection: close\r\n"));
  // A connection the client does not half-close, so the second request shows that the server
  // really kept it open after the first reply.
  int fd = s.connect();
  sendAll(fd, one("/k", "Connection: keep-alive\r\n", "1.0"));
  std::string first = reply("GET|/k|/k||-|||10|", "Connection: keep-alive\r\n");
  // The count has to be exact: fewer bytes would leave the end of this reply in front of the next
  // one, and more would wait for data that never comes.
  EXPECT_EQ(blankDate(readSome(fd, first.size() + 28)),
            first);  // 28: a real date is longer than "D"
  sendAll(fd, one("/l", "Connection: close\r\n"));
  EXPECT_EQ(blankDate(readUntilClose(fd)), reply("GET|/l|/l||-|||11|", "Connection: close\r\n"));
  ::close(fd);
  // Empty lines before a request line are skipped.
  EXPECT_EQ(blankDate(roundTrip(s, "\r\n\r\n" + one("/e", "Connection: close\r\n"))),
            reply("GET|/e|/e||-|||11|", "Connection: close\r\n"));
}

TEST(Server, BodyReader) {
  TestServer s(echoBody);
  auto post = [](std::string extra, std::string body) {
    return "POST / HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n" + body;
  };
  auto bodyOf = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
  EXPECT_EQ(bodyOf(roundTrip(s, post("Content-Length: 5\r\nConnection: close\r\n", "hello"))),
            "got 5: hello");
  // The extension after the first size and the trailer after the last chunk are skipped: 3 and 2
  // bytes of data make 5.
  EXPECT_EQ(bodyOf(roundTrip(s, post("Transfer-Encoding: chunked\r\nConnection: close\r\n",
                                     "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n"))),
            "got 5: abcde");
  std::string big(300000, 'z');
  EXPECT_EQ(bodyOf(roundTrip(
                s, post("Content-Length: 300000\r\nX-After: kept\r\nConnection: close\r\n", big))),
            "got 300000: " + big.substr(0, 40) + " kept");
  // A head that filled the small buffer, then a chunked body: the buffer grows under the head.
  std::string chunks;
  // "fa0" is 4000 in hexadecimal, so the 50 chunks carry 200,000 bytes.
  for (int i = 0; i < 50; ++i) chunks += "fa0\r\n" + std::string(4000, 'c') + "\r\n";
  EXPECT_EQ(bodyOf(roundTrip(s, post("X-Pad: " + std::string(3000, 'p') +
                                         "\r\nX-After: still\r\n"
                                         "Transfer-Encoding: chunked\r\nConnection: close\r\n",
                                     chunks + "0\r\n\r\n"))),
            "got 200000: " + std::string(40, 'c') + " still");
  // A body cut short is an error for the handler.
  EXPECT_EQ(bodyOf(roundTrip(s, post("Content-Length: 10\r\n", "abc"))), "error: unexpected EOF");

  // "100 Continue" comes before the first read, and only then is the body sent.
  int fd = s.connect();
  sendAll(fd, post("Content-Length: 4\r\nExpect: 100-continue\r\n", ""));
  // Exactly the 25 bytes of the interim reply. The body is sent only after they have come, so a
  // server that kept them back would leave both sides waiting until the quiet time passes.
  EXPECT_EQ(readSome(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "wxyz");
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
      "Content-Length: 11\r\n\r\ngot 4: wxyz";
  // Reads by count, since without "Connection: close" the server keeps the connection open.
  EXPECT_EQ(blankDate(readSome(fd, want.size() + 28)), want);
  ::close(fd);
}

// A chunked body that breaks its framing while the handler reads is refused as a malformed head is,
// whatever the handler answered; sizes that are long but fit are read as usual.
TEST(Server, ChunkFramingErrorsAreRefused) {
  // Counts the bodies read to their proper end. It is atomic because handlers may run on either of
  // the server's two threads.
  std::atomic<int> whole{0};
  TestServer s([&](Request& req) -> Awaitable {
    Reply r = co_await echoBody(req);
    if (!r.text().starts_with("error")) ++whole;
    co_return r;
  });
  auto post = [](std::string_view chunks) {
    return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
  };
  const std::string_view refused[] = {
      "ffffffffffffffffff1\r\nabc\r\n0\r\n\r\n",  // overflows 64 bits
      "10000000000000000\r\nabc\r\n0\r\n\r\n",    // 2^64
      "zz\r\nabc\r\n0\r\n\r\n",
      "\r\nabc\r\n0\r\n\r\n",  // no size at all
      "-3\r\nabc\r\n0\r\n\r\n",
      "3\r\nabcX0\r\n\r\n",  // no line end after the chunk's data
      "3\r\nabc0\r\n\r\n",
  };
  // The handler did answer, with the text of the read error, yet the client has to get the plain
  // 400 in its place.
  for (std::string_view c : refused) EXPECT_EQ(roundTrip(s, post(c)), kBad) << c;
  EXPECT_EQ(whole.load(), 0);

  auto bodyOf = [](const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); };
  const std::pair<std::string_view, std::string_view> read[] = {
      {"0000000000000003\r\nabc\r\n0\r\n\r\n", "got 3: abc"},          // 16 hexadecimal digits
      {"000000000000000000000003\r\nabc\r\n0\r\n\r\n", "got 3: abc"},  // more, as leading zeros
      {"3;name=value\r\nabc\r\n0\r\n\r\n", "got 3: abc"},              // an extension
      {"A\r\n0123456789\r\n0\r\n\r\n", "got 10: 0123456789"},
  };
  for (auto& [c, want] : read) EXPECT_EQ(bodyOf(roundTrip(s, post(c))), want) << c;
  // One for each body in the list above; the refused ones added nothing.
  EXPECT_EQ(whole.load(), 4);
  // The largest size that fits announces more than ever comes: the body is cut short, not refused.
  std::string cut = roundTrip(s, post("ffffffffffffffff\r\nabc"));
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n") && cut.ends_with("error: unexpected EOF"))
      << cut;
  EXPECT_NE(cut.find("Connection: close\r\n"), std::string::npos);
}

TEST(Server, ExpectAndUnreadBodies) {
  int calls = 0;
  TestServer s([&](Request& req) -> Awaitable {
    ++calls;
    co_return co_await textReply(std::string(req.path));
  });
  // One unknown expectation beside "100-continue" is enough for a refusal, before the handler is
  // called.
  EXPECT_EQ(
      roundTrip(
          s, "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue, x\r\nContent-Length: 1\r\n\r\na"),
      "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n417 Expectation Failed");
  EXPECT_EQ(calls, 0);

  // A handler that never read a body the client holds back: no 100, and the connection closes.
  int fd = s.connect();
  // The client sends neither the body nor a half-close, so the end of the connection has to come
  // from the server; otherwise the text would end in "<open>".
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(blankDate(readUntilClose(fd)).ends_with("Connection: close\r\n\r\n/x"));
  ::close(fd);

  // Up to 262,144 unread bytes are dropped and the connection serves on; one more closes it.
  auto unread = [&](size_t n, bool chunked) {
    std::string body(n, 'u');
    // The chunked form puts all n bytes in a single chunk, so the same limit in both rounds shows
    // that only data counts, not the framing around it.
    std::string req = chunked
                          ? "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                fmt::format("{:x}\r\n", n) + body + "\r\n0\r\n\r\n"
                          : "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) +
                                "\r\n\r\n" + body;
    return blankDate(
        roundTrip(s, req + "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  };
  for (bool chunked : {false, true}) {
    std::string kept = unread(262144, chunked);
    EXPECT_TRUE(kept.ends_with("Connection: close\r\n\r\n/next")) << chunked;
    // The first and last place being the same means the header occurs once, in the reply to
    // "/next": the reply to "/u" did not announce a close.
    EXPECT_EQ(kept.find("Connection: close"), kept.rfind("Connection: close")) << chunked;
    std::string closed = unread(262145, chunked);
    EXPECT_TRUE(closed.ends_with("\r\n\r\n/u")) << closed.substr(0, 300);
    EXPECT_EQ(closed.find("/next"), std::string::npos);
  }
}

TEST(Server, OptionsStar) {
  int calls = 0;
  // The server answers "OPTIONS *" itself, so only the requests for "/next" are counted.
  TestServer s([&](Request& req) -> Awaitable {
    ++calls;
    co_return co_await textReply(std::string(req.path));
  });
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // An unread body of up to 4096 bytes is skipped and the next request answered. With 4097 the
  // answer is the same, but it closes the connection. This limit is far lower than the one for a
  // handler's unread body.
  std::string r =
      blankDate(roundTrip(s, "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" +
                                 std::string(4096, 'o') + next));
  EXPECT_TRUE(r.starts_with(ok) && r.ends_with("/next")) << r;
  r = blankDate(roundTrip(s, "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n" +
                                 std::string(4097, 'o') + next));
  EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A chunked body that breaks its framing is refused, as a handler's would be; one cut short ends
  // the connection after the answer.
  const std::string chunked = "OPTIONS * HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(roundTrip(s, chunked + "zz\r\nabc\r\n0\r\n\r\n" + next), kBad);
  EXPECT_EQ(roundTrip(s, chunked + "3\r\nabcX0\r\n\r\n" + next), kBad);
  EXPECT_TRUE(blankDate(roundTrip(s, chunked + "3\r\nabc\r\n0\r\n\r\n" + next)).ends_with("/next"));
  // "ff" announces 255 bytes and only three come.
  r = blankDate(roundTrip(s, chunked + "ff\r\nabc"));
  EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The "/next" behind the 4096-byte body and the one behind the well-formed chunked body. The
  // other requests ended their connections first.
  EXPECT_EQ(calls, 2);
}

TEST(Server, FailingHandlerIsLoggedAndItsConnectionClosed) {
  std::string logPath = "/tmp/quippa-srv-log-XXXXXX";
  int logFd = ::mkstemp(logPath.data());
  // The log output is shared by the whole process, so the test sets it back to standard error
  // before it ends.
  log::setOutput(logFd, "[t]: ");
  TestServer s([](Request& req) -> Awaitable {
    if (req.path == "/boom") throw std::runtime_error("boom here");
    co_return co_await textReply("fine");
  });
  int other = s.connect();  // an open connection that must keep working
  int fd = s.connect();
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  sendAll(fd, "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client gets no error page, not even a status line: the connection just closes.
  EXPECT_EQ(readUntilClose(fd), "");
  ::close(fd);
  sendAll(other, "GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(readUntilClose(other).ends_with("fine"));
  ::close(other);
  // The file is read only after the drain, so that the lines are in it.
  log::drain(std::chrono::seconds(10));
  std::ifstream f(logPath);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string log = ss.str();
  // The client's port ties the log line to the failing connection, not to the other one open at
  // the time.
  std::string want =
      "http: panic serving 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + ": boom here\n";
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_GT(log.size(), want.size() + 40);  // a trace follows
  // The output is switched back and drained before the file's descriptor is closed, so no late
  // line is written to a closed one.
  log::setOutput(2, "");
  log::drain(std::chrono::seconds(10));
  ::close(logFd);
  ::unlink(logPath.c_str());
}

TEST(Server, AcceptRetriesWhenOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs descriptors of its own to check objects: with none left it
  // reports errors that are not there.
  GTEST_SKIP() << "descriptor exhaustion under sanitizers";
#endif
  std::string logPath = "/tmp/quippa-srv-log-XXXXXX";
  int logFd = ::mkstemp(logPath.data());
  int logRead = ::open(logPath.c_str(), O_RDONLY);  // opened now: later there is no descriptor left
  log::setOutput(logFd, "");
  // Reads from offset 0 each time through the descriptor opened earlier, so it can be called again
  // and again while no new descriptor can be had.
  auto logText = [&] {
    std::string out(8192, '\0');
    ssize_t n = ::pread(logRead, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  TestServer s([](Request&) -> Awaitable { co_return co_await textReply("in"); });
  // A request on each of the two loops first, so the server has made everything it makes lazily
  // before the test takes every descriptor.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(roundTrip(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").ends_with("in"));
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit is lowered, so the old value can be restored later without privileges. A
  // low limit also keeps the filling below short.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // The client and the server share one process and so one descriptor table: filling it here
  // starves the server's accept. One is then given back for the client's socket.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  // The kernel completes the connection while it waits in the listen queue, so this succeeds
  // although the server has not accepted it.
  int client = s.connect();  // takes the last descriptor: the server cannot accept it
  sendAll(client, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Waits up to 2.5 seconds for the second failure. Its 10 ms after the first 5 ms shows that the
  // delay grows between tries.
  for (int i = 0; i < 500 && logText().find("retrying in 10ms") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Freeing the descriptors is all the server needs: its next try accepts the waiting client.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(readUntilClose(client).ends_with("in"));  // accepted once a descriptor is free
  ::close(client);
  log::drain(std::chrono::seconds(10));
  std::string log = logText();
  // The address is the one asked for, so it shows port 0 and not the port that was chosen.
  const std::string first =
      "http: Accept error: accept tcp 127.0.0.1:0: too many open files; retrying in 5ms\n";
  // Comparing at a fixed offset, not searching, proves that the 5 ms message is the very first
  // line logged.
  EXPECT_EQ(log.substr(27, first.size()), first) << log;  // after the time stamp
  EXPECT_NE(log.find("too many open files; retrying in 10ms\n"), std::string::npos) << log;
  log::setOutput(2, "");
  log::drain(std::chrono::seconds(10));
  ::close(logFd);
  ::close(logRead);
  ::unlink(logPath.c_str());
}

TEST(Server, BindErrorText) {
  // Has to stay alive through the test, as it holds the port the second server asks for.
  TestServer s([](Request&) -> Awaitable { co_return Reply{}; });
  // A failed bind makes the call return an error at once, so it can run on the test's own thread.
  Error err = listenAndServe(
      "127.0.0.1", std::to_string(s.port()), [](Request&) -> Awaitable { co_return Reply{}; }, 1);
  EXPECT_EQ(err.text,
            "listen tcp 127.0.0.1:" + std::to_string(s.port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace quippa::http
