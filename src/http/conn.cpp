#include "http/conn.hpp"

// GCC 12 mistakes Asio's coroutine frame allocator for a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.hpp"
#include "http/head.hpp"
#include "http/wire.hpp"

namespace quippa::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;
constexpr auto tok = net::as_tuple(net::use_awaitable);

namespace {

constexpr size_t kIdleBuffer = 2048;          // what an idle connection keeps for its next request
constexpr size_t kBodyRoom = 16384;           // free room behind the head while a body is read
constexpr uint64_t kMaxDiscard = 262144;      // unread body dropped after a reply to keep the connection
constexpr uint64_t kMaxOptionsBody = 4096;    // body dropped before answering OPTIONS "*"
constexpr uint64_t kMaxLinger = 4u << 20;     // bytes drained while closing, so the reply is not reset away
constexpr size_t kMaxTrace = 64 * 1024;

// The connection's input: bytes [begin, end) of a heap block are unread. While a request is served
// its head stays where it is (the Request holds views into it): compaction keeps [0, pin).
class InBuf {
 public:
  InBuf() { reset(kIdleBuffer); }
  ~InBuf() { std::free(data_); }
  InBuf(const InBuf&) = delete;
  InBuf& operator=(const InBuf&) = delete;

  const char* data() const { return data_ + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(size_t n) { begin_ += n; }
  const char* base() const { return data_; }

  void pin() { pin_ = begin_; }
  // The most the buffer may hold while a body is read: the head and a bounded window behind it.
  size_t bodyLimit() const { return pin_ + 4 * kBodyRoom; }
  void unpin() { pin_ = 0; }

  // Free room for reading at least something, moving unread bytes down or growing up to `limit`
  // bytes in all; null when the buffer is full at the limit. `moved` is set when the block moved.
  char* room(size_t& n, size_t limit, const char*& oldBase) {
    oldBase = nullptr;
    if (begin_ > pin_ && end_ == cap_) {
      std::memmove(data_ + pin_, data_ + begin_, end_ - begin_);
      end_ -= begin_ - pin_;
      begin_ = pin_;
    }
    if (end_ == cap_) {
      if (cap_ >= limit) return nullptr;
      size_t cap = cap_ * 2 < limit ? cap_ * 2 : limit;
      oldBase = data_;
      grow(cap);
    }
    n = cap_ - end_;
    return data_ + end_;
  }
  void wrote(size_t n) { end_ += n; }

  // Makes sure `extra` bytes fit behind the unread ones without moving the pinned head again.
  void reserve(size_t extra, const char*& oldBase) {
    oldBase = nullptr;
    if (cap_ - end_ + (begin_ - pin_) >= extra) return;
    oldBase = data_;
    grow(end_ + extra);
  }

  // Back to the small block once nothing is buffered.
  void shrink() {
    if (empty()) {
      begin_ = end_ = 0;
      if (cap_ > kIdleBuffer) reset(kIdleBuffer);
    }
  }

 private:
  void reset(size_t cap) {
    std::free(data_);
    data_ = static_cast<char*>(std::malloc(cap));
    if (!data_) std::abort();
    cap_ = cap;
    begin_ = end_ = pin_ = 0;
  }
  void grow(size_t cap) {
    char* d = static_cast<char*>(std::realloc(data_, cap));
    if (!d) std::abort();
    data_ = d;
    cap_ = cap;
  }

  char* data_ = nullptr;
  size_t cap_ = 0, begin_ = 0, end_ = 0, pin_ = 0;
};

// Points every view of `req` that lies in the old block at the same bytes of the new one.
void rebase(Request& req, const char* oldBase, const char* newBase, size_t span) {
  auto fix = [&](std::string_view& v) {
    if (v.data() >= oldBase && v.data() < oldBase + span) v = {newBase + (v.data() - oldBase), v.size()};
  };
  fix(req.method);
  fix(req.target);
  fix(req.rawQuery);
  fix(req.scheme);
  fix(req.host);
  for (auto& [n, v] : req.headers.list) {
    fix(n);
    fix(v);
  }
}

void resetRequest(Request& req) {
  req.method = req.target = req.rawQuery = req.scheme = req.host = {};
  req.params.clear();
  req.path.clear();
  if (req.path.capacity() > 4096) req.path.shrink_to_fit();
  req.hasQuery = false;
  req.version = 11;
  req.headers.list.clear();
  if (req.headers.list.capacity() > 64) req.headers.list.shrink_to_fit();
  req.body = nullptr;
}

std::string stackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    std::string_view line = names[i];
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out.append(line).push_back('\n');
  }
  std::free(names);
  return out;
}

struct Conn;

// The handler's view of the request body: decoded by the parser straight into the caller's buffer.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Conn& c, RequestParser& p, bool expectContinue) : c_(c), p_(p), expect_(expectContinue) {}
  net::awaitable<Result<size_t>> read(char* data, size_t size) override;
  bool continueSent() const { return continueSent_; }

 private:
  Conn& c_;
  RequestParser& p_;
  bool expect_;
  bool continueSent_ = false;
};

struct Conn {
  tcp::socket sock;
  InBuf in;
  Request req;
  std::string pending;  // reply bytes the socket had no room for
  std::string head;     // the request head rewritten with "\r\n" line ends, when it had bare "\n"
  bool broken = false;  // the input can no longer be read as requests

  explicit Conn(tcp::socket s) : sock(std::move(s)) {}

  int fd() { return sock.native_handle(); }

  // Reads more input; false at end of input or on an error. A moved block rebases the request.
  net::awaitable<bool> readMore(size_t limit) {
    for (;;) {
      size_t n = 0;
      const char* oldBase = nullptr;
      const char* before = in.base();
      char* room = in.room(n, limit, oldBase);
      if (oldBase) rebase(req, before, in.base(), limit);
      if (!room) co_return false;
      auto [ec, got] = co_await sock.async_read_some(net::buffer(room, n), tok);
      if (ec || got == 0) co_return false;
      in.wrote(got);
      co_return true;
    }
  }

  // Sends every byte of `iov`, first straight from the caller's buffers, then (when the socket is
  // full) from a copy of what is left. False when the connection failed.
  net::awaitable<bool> send(iovec* iov, int count, bool more = false) {
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        break;
      }
      size_t left = static_cast<size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    if (count == 0) co_return true;
    pending.clear();
    for (int i = 0; i < count; ++i) pending.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    auto [ec, n] = co_await net::async_write(sock, net::buffer(pending), tok);
    (void)n;
    pending.clear();
    if (pending.capacity() > 65536) pending.shrink_to_fit();
    co_return !ec;
  }

  net::awaitable<bool> send(std::string_view s, bool more = false) {
    iovec v{const_cast<char*>(s.data()), s.size()};
    co_return co_await send(&v, 1, more);
  }

  // Streams `length` bytes of `file` from `offset`. False when the file ended early or the
  // connection failed (either way the framing is lost).
  net::awaitable<bool> sendFile(int file, int64_t offset, uint64_t length) {
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
      size_t chunk = length < (1u << 30) ? static_cast<size_t>(length) : (1u << 30);
      ssize_t n = ::sendfile(fd(), file, &off, chunk);
      if (n > 0) {
        length -= static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, tok);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Feeds the parser until the body ends or `limit` bytes were dropped: 1 when it ended, 0 when
  // more is left, -1 on bad or missing input.
  net::awaitable<int> discard(RequestParser& p, uint64_t limit) {
    uint64_t dropped = 0;
    while (!p.is_done()) {
      if (!in.empty()) {
        p.sink(nullptr, static_cast<size_t>(limit - dropped));
        error_code ec;
        size_t n = p.feed(in.data(), in.size(), ec);
        in.consume(n);
        dropped += p.got();
        if (ec == bhttp::error::need_buffer) co_return 0;
        if (ec && ec != bhttp::error::need_more) co_return -1;
        if (p.is_done()) break;
        if (n > 0) continue;
      }
      if (!co_await readMore(in.bodyLimit())) co_return -1;
    }
    co_return 1;
  }

  // Half-closes and reads until the client closes (at most kMaxLinger bytes), so a reply is not
  // lost to a reset caused by unread input.
  net::awaitable<void> closeGently() {
    ::shutdown(fd(), SHUT_WR);
    // Not one buffer per thread: a connection may begin reading on a store thread, and its reads
    // finish on its loop's thread meanwhile.
    std::unique_ptr<char[]> sink(new char[16384]);
    uint64_t total = 0;
    while (total < kMaxLinger) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(sink.get(), 16384), tok);
      if (ec || n == 0) break;
      total += n;
    }
  }

  // An answer of the server's own to a request it will not serve; the connection then closes.
  net::awaitable<void> refuse(unsigned status) {
    std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
    std::string msg = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    if (co_await send(msg)) co_await closeGently();
  }

  net::awaitable<bool> writeReply(const Reply& rep, ReplyContext& ctx);
};

net::awaitable<Result<size_t>> ConnBody::read(char* data, size_t size) {
  if (size == 0 || p_.is_done()) co_return Result<size_t>{0, {}};
  if (c_.broken) co_return Result<size_t>{0, Error{"http: request body unreadable"}};
  if (expect_ && !continueSent_) {
    continueSent_ = true;
    if (!co_await c_.send("HTTP/1.1 100 Continue\r\n\r\n")) {
      c_.broken = true;
      co_return Result<size_t>{0, Error{"http: connection lost"}};
    }
  }
  for (;;) {
    if (!c_.in.empty()) {
      p_.sink(data, size);
      error_code ec;
      size_t n = p_.feed(c_.in.data(), c_.in.size(), ec);
      c_.in.consume(n);
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
        c_.broken = true;
        co_return Result<size_t>{0, Error{"http: malformed request body"}};
      }
      if (p_.got() > 0) co_return Result<size_t>{p_.got(), {}};
      if (p_.is_done()) co_return Result<size_t>{0, {}};
      if (n > 0) continue;
    }
    if (!co_await c_.readMore(c_.in.bodyLimit())) {
      c_.broken = true;
      co_return Result<size_t>{0, Error{"unexpected EOF"}};
    }
  }
}

net::awaitable<bool> Conn::writeReply(const Reply& rep, ReplyContext& ctx) {
  thread_local std::string head;
  head.clear();
  BodyMode mode = writeHead(head, rep, ctx);
  switch (mode) {
    case BodyMode::none:
      co_return co_await send(head);
    case BodyMode::text:
    case BodyMode::untilClose:
      if (rep.body.size() <= kMaxLengthBody) {
        head.append(rep.body);
        co_return co_await send(head);
      } else {
        iovec v[2] = {{head.data(), head.size()}, {const_cast<char*>(rep.body.data()), rep.body.size()}};
        co_return co_await send(v, 2);
      }
    case BodyMode::chunked: {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", rep.body.size());
      head.append(size, static_cast<size_t>(n));
      static const char tail[] = "\r\n0\r\n\r\n";
      iovec v[3] = {{head.data(), head.size()},
                    {const_cast<char*>(rep.body.data()), rep.body.size()},
                    {const_cast<char*>(tail), sizeof tail - 1}};
      co_return co_await send(v, 3);
    }
    case BodyMode::pieces: {
      // The head may live in a thread's scratch buffer: it goes out before anything can suspend.
      if (!co_await send(head, !rep.pieces.empty())) co_return false;
      for (size_t i = 0; i < rep.pieces.size(); ++i) {
        const BodyPiece& p = rep.pieces[i];
        bool ok = p.offset < 0 ? co_await send(p.text, i + 1 < rep.pieces.size())
                               : co_await sendFile(rep.file.get(), p.offset, p.length);
        if (!ok) co_return false;
      }
      co_return true;
    }
  }
  co_return false;
}

void setSocketOptions(tcp::socket& sock) {
  int fd = sock.native_handle();
  int on = 1, idle = 180;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  error_code ec;
  sock.non_blocking(true, ec);
}

}  // namespace

std::string formatRemote(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return s + ":" + std::to_string(ep.port());
}

net::awaitable<void> serveConnection(tcp::socket sock, const Handler& handler) {
  Conn c(std::move(sock));
  setSocketOptions(c.sock);
  {
    error_code ec;
    auto ep = c.sock.remote_endpoint(ec);
    if (ec) co_return;
    c.req.remoteAddr = formatRemote(ep);
  }
  Request& req = c.req;

  for (;;) {
    resetRequest(req);
    c.in.unpin();
    c.in.shrink();
    RequestParser parser(req);

    // The head: parsed once it is complete.
    error_code ec;
    size_t headLen = 0, scanFrom = 0;
    bool tooLarge = false;
    for (;;) {
      // Empty lines before a request line are ignored (some clients send one after a body).
      for (;;) {
        if (c.in.size() >= 2 && c.in.data()[0] == '\r' && c.in.data()[1] == '\n') c.in.consume(2);
        else if (c.in.size() >= 1 && c.in.data()[0] == '\n') c.in.consume(1);
        else break;
      }
      if (c.in.size() >= 2) {
        headLen = findHeadEnd(std::string_view(c.in.data(), c.in.size()), scanFrom, tooLarge);
        if (headLen != 0) break;
      }
      if (!co_await c.readMore(kMaxHeadBytes + 1)) co_return;
    }
    if (headLen == kNoHead) {
      co_await c.refuse(tooLarge ? 431 : 400);
      co_return;
    }
    // Lines ending in a bare "\n" are read as if they ended in "\r\n"; the fields then view the
    // rewritten copy, which lives until the next request.
    std::string_view head(c.in.data(), headLen);
    if (normalizeLineEnds(head, c.head)) head = c.head;
    if (parser.feed(head.data(), head.size(), ec) != head.size() || ec || !parser.is_header_done()) {
      co_await c.refuse(400);
      co_return;
    }
    c.in.consume(headLen);
    c.in.pin();
    if (!splitTarget(req)) {
      co_await c.refuse(400);
      co_return;
    }
    if (parser.badExpect()) {
      co_await c.refuse(417);
      co_return;
    }
    const bool hasBody = parser.hasBody();
    // An HTTP/1.0 client knows no interim replies: its expectation is ignored.
    const bool expect = parser.expectContinue() && hasBody && req.version >= 11;
    ReplyContext ctx{req.version, req.method == "HEAD", parser.keep_alive()};

    if (req.method == "OPTIONS" && req.target == "*") {
      if (hasBody && (expect || co_await c.discard(parser, kMaxOptionsBody) != 1)) ctx.keepAlive = false;
      Reply rep;
      if (!co_await c.writeReply(rep, ctx)) co_return;
      if (!ctx.keepAlive) {
        co_await c.closeGently();
        co_return;
      }
      continue;
    }

    if (hasBody) {
      const char* oldBase = nullptr;
      const char* before = c.in.base();
      c.in.reserve(kBodyRoom, oldBase);
      if (oldBase) rebase(req, before, c.in.base(), c.in.data() - c.in.base() + c.in.size());
    }
    ConnBody body(c, parser, expect);
    req.body = &body;

    Reply rep;
    std::string failure;
    bool failed = false;
    try {
      rep = co_await handler(req);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (failed) {
      log::printf("http: panic serving {}: {}\n{}", req.remoteAddr, failure, stackTrace());
      co_return;
    }
    // What is left of the body decides whether the connection can carry another request.
    const bool bodyLeft = hasBody && !parser.is_done() && !c.broken;
    if (c.broken) ctx.keepAlive = false;
    if (bodyLeft) {
      auto remaining = parser.content_length_remaining();
      if (expect && !body.continueSent()) ctx.keepAlive = false;
      else if (remaining && *remaining > kMaxDiscard) ctx.keepAlive = false;
    }
    if (!co_await c.writeReply(rep, ctx)) co_return;
    if (ctx.keepAlive && bodyLeft && co_await c.discard(parser, kMaxDiscard) != 1) ctx.keepAlive = false;
    if (!ctx.keepAlive) {
      co_await c.closeGently();
      co_return;
    }
  }
}

}  // namespace quippa::http
