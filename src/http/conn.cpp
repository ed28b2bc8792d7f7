#include "http/conn.hpp"

#include "http/coro.hpp"

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "http/budget.hpp"
#include "http/head.hpp"
#include "http/host.hpp"
#include "http/send.hpp"
#include "http/wire.hpp"

namespace quippa::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kIdleBuffer = 2048;           // what an idle connection keeps for its next request
constexpr size_t kBodyRoom = 16384;            // free room for reading a body when one follows
constexpr size_t kBodyWindow = 4 * kBodyRoom;  // the most the input holds while a body is read
constexpr uint64_t kMaxDiscard =
    262144;  // unread body dropped after a reply to keep the connection
constexpr uint64_t kMaxOptionsBody = 4096;  // body dropped before answering OPTIONS "*"
constexpr size_t kMaxTrace = 64 * 1024;
constexpr size_t kMaxLoggedLine = 8192;  // the most of a refused request's line told

// The first line of `bytes` without its line end (all of them when none ends), at most
// kMaxLoggedLine bytes.
std::string_view firstLine(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.find('\n'), kMaxLoggedLine));
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return bytes;
}

// The body bytes a reply sent whole carries after its head.
uint64_t bodyBytes(const Reply& rep, const ReplyContext& ctx) {
  if (ctx.headRequest || rep.headOnly || rep.status < 200 || rep.status == 204 || rep.status == 304)
    return 0;
  struct Size {
    uint64_t operator()(const std::string& s) const { return s.size(); }
    uint64_t operator()(const std::shared_ptr<const SharedBody>& b) const {
      return b ? b->size : 0;
    }
    uint64_t operator()(const FileBody& f) const { return f.length(); }
  };
  return std::visit(Size{}, rep.body);
}

// The connection's input: bytes [begin, end) of a heap block are unread. Nothing points into it (a
// request's head is parsed from a copy), so the unread bytes may move and the block grow at will.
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

  // Free room for reading at least something, moving unread bytes down or growing up to `limit`
  // bytes in all; null when the buffer is full at the limit.
  char* room(size_t& n, size_t limit) {
    if (begin_ > 0 && end_ == cap_) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ >= limit) return nullptr;
      grow(cap_ * 2 < limit ? cap_ * 2 : limit);
    }
    n = cap_ - end_;
    return data_ + end_;
  }
  void wrote(size_t n) { end_ += n; }

  // Makes sure `extra` bytes fit behind the unread ones (once they are moved down).
  void reserve(size_t extra) {
    if (cap_ - end_ + begin_ >= extra) return;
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
    begin_ = end_ = 0;
  }
  void grow(size_t cap) {
    char* d = static_cast<char*>(std::realloc(data_, cap));
    if (!d) std::abort();
    data_ = d;
    cap_ = cap;
  }

  char* data_ = nullptr;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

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
  req.routeLabel = kNoRouteLabel;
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

// How dropping the rest of a body ended: at its end, at the limit with more to come, at bytes that
// break the chunked framing, or without the input to go on (end of file, a reset, the time-out, or
// a chunk-size line or trailer longer than the read window).
enum class Dropped { all, limit, malformed, failed };

// How far the search for the end of a head got: see findHeadEnd.
struct HeadScan {
  size_t len = 0;  // the head's length once found, or kNoHead
  size_t from = 0;
  bool tooLarge = false;
};

// What a request's head says of its exchange.
struct Exchange {
  bool hasBody = false;
  bool expect = false;       // the client waits for "100 Continue" before it sends the body
  bool optionsStar = false;  // OPTIONS "*": the server answers itself
  bool bodyLeft = false;     // body left to drop once the reply is out
  ReplyContext ctx;
};

struct Conn;

// The connection waits on its client (for a request, or for the client's close) while this lives:
// a stop of the server ends the wait as if the client had closed.
class WaitScope {
 public:
  WaitScope(Connections& conns, Connections::Waiting& w, int fd) : conns_(conns), w_(w) {
    conns_.waitBegins(w_, fd);
  }
  ~WaitScope() { conns_.waitEnds(w_); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  Connections& conns_;
  Connections::Waiting& w_;
};

// The handler's view of the request body: decoded by the parser straight into the caller's buffer.
// Its errors are of kind `transport`: the body could not be read.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Conn& c, RequestParser& p, bool expectContinue)
      : c_(c), p_(p), expect_(expectContinue) {}
  net::awaitable<Result<size_t>> read(char* data, size_t size) override;
  bool continueSent() const { return continueSent_; }

 private:
  Conn& c_;
  RequestParser& p_;
  bool expect_;
  bool continueSent_ = false;
};

using Clock = Deadline::Clock;

// One connection's state, and the steps of serving a request on it.
struct Conn {
  tcp::socket sock;
  net::io_context::executor_type loop;  // the loop whose thread every wait and the deadline live on
  const Timeouts& limits;
  Deadline deadline;
  Sender out;
  InBuf in;
  std::string head;  // the head the request's views point into, with "\r\n" line ends
  Request req;
  bool broken = false;     // the input can no longer be read as requests
  bool malformed = false;  // the body broke its framing (it is then broken too)
  Clock::time_point bodyStart{};
  uint64_t bodyBytes = 0;  // read off the socket since bodyStart
  Connections& conns;
  Connections::Waiting waiting;
  ConnBudget* budget;  // null: no budget
  size_t list;
  ConnBudget::Waiter waiter;
  LoopConnStats* stats;          // null: not counted
  const AnsweredHook* answered;  // null: answers are told to nobody
  Clock::time_point started{};   // the request's first byte arrived; unset while none has
  Clock::time_point serving{};   // the handler started, or the server began its own answer

  Conn(tcp::socket s, Connections& cs, const Timeouts& t, ConnBudget* b, size_t l,
       LoopConnStats* st, const AnsweredHook* a)
      : sock(std::move(s)),
        loop(*sock.get_executor().target<net::io_context::executor_type>()),
        limits(t),
        deadline(loop, sock.native_handle()),
        out(sock, deadline, t.send),
        conns(cs),
        budget(b),
        list(l),
        stats(st),
        answered(a) {
    if (stats) stats->opened.add();
  }
  ~Conn() {
    if (stats) stats->closed.add();
    if (!budget) return;
    budget->stopWaiting(waiter);
    budget->closed();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() { return sock.native_handle(); }
  void closing(CloseReason r) {
    if (stats) stats->count(r);
  }

  // While a connection waits on its client for a request, the rest of a head, or its close, it may
  // be closed to make room for others.
  void waitingOnClient(bool waiting) {
    if (!budget) return;
    if (waiting) budget->startWaiting(waiter, sock.native_handle(), list);
    else budget->stopWaiting(waiter);
  }
  bool shed() const { return waiter.evicted.load(std::memory_order_relaxed); }
  // The connection's last wait: for the client to close after the server's last word.
  net::awaitable<void> linger() {
    WaitScope lingering(conns, waiting, fd());
    waitingOnClient(true);
    co_await out.closeGently();
  }

  bool open();
  bool nextRequest(bool first);
  bool findHead(HeadScan& scan);
  void moreOfHead(bool& idle);
  bool headTimedOut(bool idle);
  bool headCame(bool waited);
  unsigned parseHead(RequestParser& parser, const HeadScan& scan);
  Exchange exchange(const RequestParser& parser);
  net::awaitable<void> refuse(unsigned status, std::string_view requestLine);
  void tell(std::string_view requestLine, unsigned status, uint64_t bytes,
            std::string_view logId = {});
  std::string_view headLine() const { return firstLine(head); }
  std::string_view inputLine() const { return firstLine({in.data(), in.size()}); }
  std::string_view refusedLine(const HeadScan& scan) const;
  void lendBody(ConnBody& body, const Exchange& x);
  void takeBodyBack(const RequestParser& parser, const ConnBody& body, const Reply& rep,
                    Exchange& x);
  bool bodyLost();
  net::awaitable<bool> answerOptionsStar(RequestParser& parser, Exchange& x);
  bool told(const Reply& rep, const ReplyContext& ctx, bool sent);
  void logPanic(const std::string& failure);
  net::awaitable<Dropped> discard(RequestParser& parser, uint64_t limit);
  net::awaitable<bool> readMore(size_t limit, bool body = false);
  void awaitHead(bool idle);
  void checkOnLoop() const;
};

// Sets the socket up and learns the client's address; false when the client is already gone.
bool Conn::open() {
  setSocketOptions(sock);
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return false;
  req.remoteAddr = formatRemote(ep);
  req.loop = list;
  return true;
}

// Forgets the request before and starts the wait for the next head, the connection's first when
// `first`; true when that wait is idle (a kept-alive connection with nothing buffered). With
// nothing buffered the connection gives back all but its small input block.
bool Conn::nextRequest(bool first) {
  resetRequest(req);
  serving = {};
  in.shrink();
  if (in.empty()) {
    std::string().swap(head);
    out.release();
  }
  bool idle = !first && in.empty();
  awaitHead(idle);
  started = in.empty() ? Clock::time_point{} : Clock::now();
  return idle;
}

// Skips empty lines before a request line (some clients send one after a body), then looks for the
// end of the head in the input. True once it is found, or known to be too long.
bool Conn::findHead(HeadScan& scan) {
  for (;;) {
    if (in.size() >= 2 && in.data()[0] == '\r' && in.data()[1] == '\n') in.consume(2);
    else if (in.size() >= 1 && in.data()[0] == '\n') in.consume(1);
    else break;
  }
  if (in.size() >= 2)
    scan.len = findHeadEnd(std::string_view(in.data(), in.size()), scan.from, scan.tooLarge);
  return scan.len != 0;
}

// Arms the wait for a head: the idle limit on a kept-alive connection with nothing buffered, else
// the head's own from now on.
void Conn::awaitHead(bool idle) {
  std::chrono::seconds t = idle ? limits.idle : limits.header;
  if (t.count() == 0) deadline.disarm();
  else deadline.armAt(Clock::now() + t, idle ? Interrupt::all : Interrupt::reads);
}

// Some of a head has arrived: the request starts with its first byte, and an idle wait becomes the
// head's own.
void Conn::moreOfHead(bool& idle) {
  if (started == Clock::time_point{}) started = Clock::now();
  if (idle) awaitHead(idle = false);
}

// The input ended before a head was whole (`idle`: before any of it): counts why the connection
// closes. True when the client ran out of time mid-head, and is to be told so.
bool Conn::headTimedOut(bool idle) {
  if (shed()) {
    closing(CloseReason::shed);
    return false;
  }
  if (!deadline.expired()) return false;
  closing(idle ? CloseReason::idleTimeout : CloseReason::headerTimeout);
  return !in.empty();
}

// The head is whole (`waited`: after a wait on the client): the body's time and pace count from
// now. False when the connection was closed to make room just as the head came whole.
bool Conn::headCame(bool waited) {
  if (waited) waitingOnClient(false);
  if (shed()) {
    closing(CloseReason::shed);
    return false;
  }
  deadline.disarm();
  bodyStart = Clock::now();
  bodyBytes = 0;
  return true;
}

// The line of a refused request: a head too long, or never found whole, is still in the input;
// one parsed was copied.
std::string_view Conn::refusedLine(const HeadScan& scan) const {
  return scan.len == kNoHead ? inputLine() : headLine();
}

// The thread rule (see conn.hpp): the handler has resumed the connection on its own loop.
void Conn::checkOnLoop() const {
  assert(loop.running_in_this_thread() && "a connection resumed off its loop");
}

// Copies the head `scan` found into `head` and parses it. Returns 0 for a request to serve, else
// the status to refuse it with.
unsigned Conn::parseHead(RequestParser& parser, const HeadScan& scan) {
  if (scan.len == kNoHead) return scan.tooLarge ? 431 : 400;
  // Lines ending in a bare "\n" are read as if they ended in "\r\n".
  std::string_view raw(in.data(), scan.len);
  if (!normalizeLineEnds(raw, head)) head.assign(raw);
  error_code ec;
  if (parser.feed(head.data(), head.size(), ec) != head.size() || ec || !parser.is_header_done())
    return 400;
  in.consume(scan.len);
  if (!splitTarget(req)) return 400;
  // HTTP/1.1 asks for exactly one valid host, or an absolute-form target naming one.
  if (!hostAcceptable(req)) return 400;
  if (parser.badExpect()) return 417;
  return 0;
}

// What the parsed head says of the exchange, whose answer starts now.
Exchange Conn::exchange(const RequestParser& parser) {
  if (answered) serving = Clock::now();
  Exchange x;
  x.hasBody = parser.hasBody();
  // An HTTP/1.0 client knows no interim replies: its expectation is ignored.
  x.expect = parser.expectContinue() && x.hasBody && req.version >= 11;
  x.optionsStar = req.method == "OPTIONS" && req.target == "*";
  x.ctx = ReplyContext{req.version, req.method == "HEAD", parser.keep_alive()};
  return x;
}

// An answer of the server's own to a request it will not serve (whose line, as far as it came, is
// `requestLine`); the connection then closes.
net::awaitable<void> Conn::refuse(unsigned status, std::string_view requestLine) {
  if (serving == Clock::time_point{}) serving = Clock::now();
  std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
  bool sent = co_await out.send(msg);
  tell(requestLine, status, sent ? text.size() : 0);
  if (!sent) co_return;
  co_await linger();
}

// Tells the owner of an answer, when it asked to hear of them.
void Conn::tell(std::string_view requestLine, unsigned status, uint64_t bytes,
                std::string_view logId) {
  if (!answered) return;
  Answered a;
  a.requestLine = requestLine;
  a.headers = &req.headers;
  a.remoteAddr = req.remoteAddr;
  a.status = status;
  a.bodyBytes = bytes;
  a.logId = logId;
  a.routeLabel = req.routeLabel;
  a.loop = list;
  a.when = std::chrono::system_clock::now();
  Clock::time_point now = Clock::now();
  a.elapsed = started == Clock::time_point{} ? Clock::duration{} : now - started;
  a.served = serving == Clock::time_point{} ? Clock::duration{} : now - serving;
  (*answered)(a);
}

// Hands the request the body reader, with room in the input for reading a body when one follows.
void Conn::lendBody(ConnBody& body, const Exchange& x) {
  if (x.hasBody) in.reserve(kBodyRoom);
  req.body = &body;
}

// Takes the body reader back and weighs what the handler left of the body: `x.bodyLeft` is set
// when some is to be dropped after the reply, and `x.ctx.keepAlive` cleared when it cannot be (the
// input is broken, the client still waits for "100 Continue", or the rest is known to pass
// kMaxDiscard) or when the reply `rep` asks to close.
void Conn::takeBodyBack(const RequestParser& parser, const ConnBody& body, const Reply& rep,
                        Exchange& x) {
  req.body = nullptr;
  if (rep.close) x.ctx.keepAlive = false;
  x.bodyLeft = x.hasBody && !parser.is_done() && !broken;
  if (broken) x.ctx.keepAlive = false;
  if (x.bodyLeft) {
    auto remaining = parser.content_length_remaining();
    if (x.expect && !body.continueSent()) x.ctx.keepAlive = false;
    else if (remaining && *remaining > kMaxDiscard) x.ctx.keepAlive = false;
  }
}

// A body that ran out of time, or was shed behind its pace, ends the connection without an answer:
// true then, with the reason counted.
bool Conn::bodyLost() {
  if (shed()) {
    closing(CloseReason::shed);
    return true;
  }
  if (!deadline.expired()) return false;
  closing(CloseReason::bodyTimeout);
  return true;
}

// OPTIONS "*", which the server answers itself, after dropping a short body; false when the
// connection ended instead.
net::awaitable<bool> Conn::answerOptionsStar(RequestParser& parser, Exchange& x) {
  Dropped dropped = Dropped::all;
  if (x.hasBody && !x.expect) dropped = co_await discard(parser, kMaxOptionsBody);
  if (x.hasBody && (x.expect || dropped != Dropped::all)) x.ctx.keepAlive = false;
  if (bodyLost()) co_return false;
  if (dropped != Dropped::malformed) co_return true;
  // Broken framing is refused here too, as where a handler reads the body.
  co_await refuse(400, headLine());
  co_return false;
}

// Tells of a reply that was sent whole (`sent`) or not; false when it was not, with a send that
// ran out of time counted.
bool Conn::told(const Reply& rep, const ReplyContext& ctx, bool sent) {
  tell(headLine(), rep.status, sent ? http::bodyBytes(rep, ctx) : 0, rep.logId);
  if (!sent && deadline.expired()) closing(CloseReason::sendTimeout);
  return sent;
}

// A handler that throws is logged with a stack trace; its connection is then dropped without a
// reply.
void Conn::logPanic(const std::string& failure) {
  // The failure's text may quote the request: escaped, so it cannot forge a record.
  log::error("http: panic serving {}: {}\n{}", req.remoteAddr, logSafe(failure), stackTrace());
}

// Feeds the parser until the body ends or `limit` bytes were dropped.
net::awaitable<Dropped> Conn::discard(RequestParser& parser, uint64_t limit) {
  uint64_t dropped = 0;
  while (!parser.is_done()) {
    if (!in.empty()) {
      parser.sink(nullptr, static_cast<size_t>(limit - dropped));
      error_code ec;
      size_t n = parser.feed(in.data(), in.size(), ec);
      in.consume(n);
      dropped += parser.got();
      if (ec == bhttp::error::need_buffer) co_return Dropped::limit;
      if (ec && ec != bhttp::error::need_more) co_return Dropped::malformed;
      if (parser.is_done()) break;
      if (n > 0) continue;
    }
    if (!co_await readMore(kBodyWindow, true)) co_return Dropped::failed;
  }
  co_return Dropped::all;
}

// Reads more input, the buffer holding at most `limit` bytes; false at the end of input, on an
// error, or when the buffer is full. A `body` read is limited to the body's pause, and to the whole
// body's allowance counted from bodyStart; no limit runs between two of them.
net::awaitable<bool> Conn::readMore(size_t limit, bool body) {
  size_t n = 0;
  char* room = in.room(n, limit);
  if (!room) co_return false;
  if (body && limits.body.count() > 0) {
    auto at =
        std::min(Clock::now() + limits.body, bodyStart + transferAllowance(limits.body, bodyBytes));
    deadline.armAt(at, Interrupt::all);
  }
  // A body behind the pace of 1 KiB/s from its start may be closed to make room for others.
  if (body && budget) {
    budget->startBody(waiter, fd(), list,
                      bodyStart + transferAllowance(std::chrono::seconds(0), bodyBytes));
  }
  auto [ec, got] = co_await sock.async_read_some(net::buffer(room, n), tok);
  if (body) {
    if (budget) budget->stopWaiting(waiter);
    deadline.disarm();
    bodyBytes += got;
  }
  if (ec || got == 0) co_return false;
  in.wrote(got);
  co_return true;
}

net::awaitable<Result<size_t>> ConnBody::read(char* data, size_t size) {
  constexpr auto transport = Error::Kind::transport;
  if (size == 0 || p_.is_done()) co_return Result<size_t>{0, {}};
  if (c_.broken) co_return Result<size_t>{0, Error{"http: request body unreadable", transport}};
  if (expect_ && !continueSent_) {
    continueSent_ = true;
    if (!co_await c_.out.send("HTTP/1.1 100 Continue\r\n\r\n")) {
      c_.broken = true;
      co_return Result<size_t>{0, Error{"http: connection lost", transport}};
    }
  }
  for (;;) {
    if (!c_.in.empty()) {
      p_.sink(data, size);
      error_code ec;
      size_t n = p_.feed(c_.in.data(), c_.in.size(), ec);
      c_.in.consume(n);
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
        c_.broken = c_.malformed = true;
        co_return Result<size_t>{0, Error{"http: malformed request body", transport}};
      }
      if (p_.got() > 0) co_return Result<size_t>{p_.got(), {}};
      if (p_.is_done()) co_return Result<size_t>{0, {}};
      if (n > 0) continue;
    }
    if (!co_await c_.readMore(kBodyWindow, true)) {
      c_.broken = true;
      co_return Result<size_t>{0, Error{"unexpected EOF", transport}};
    }
  }
}

}  // namespace

std::string formatRemote(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return s + ":" + std::to_string(ep.port());
}

// One line per protocol step, every wait on the client a co_await in this loop. The handler is
// called here rather than from a step of its own: a coroutine layer between the loop and the
// handler costs every request (Asio recycles only a couple of coroutine frames per thread).
QUIPPA_FRAME_WARNING_OFF
net::awaitable<void> serveConnection(tcp::socket sock, const Handler& handler, Connections& conns,
                                     const Timeouts& limits, ConnBudget* budget, size_t list,
                                     LoopConnStats* stats, const AnsweredHook* answered) {
  Conn c(std::move(sock), conns, limits, budget, list, stats, answered);
  if (!c.open()) co_return;
  for (bool first = true;; first = false) {
    // Read a head, waiting on the client from the accept or the end of the reply before: a client
    // that sent part of one and then ran out of time is told so.
    bool idle = c.nextRequest(first);
    RequestParser parser(c.req);
    HeadScan scan;
    bool waited = false;
    while (!c.findHead(scan)) {
      if (!waited) c.waitingOnClient(waited = true);
      bool more;
      {
        WaitScope stoppable(conns, c.waiting, c.fd());  // no request under way: a stop ends it
        more = co_await c.readMore(kMaxHeadBytes + 1);
      }
      if (!more && c.headTimedOut(idle)) co_await c.refuse(408, c.inputLine());
      if (!more) co_return;
      c.moreOfHead(idle);
    }
    if (!c.headCame(waited)) co_return;
    unsigned refusal = c.parseHead(parser, scan);
    if (refusal) co_return co_await c.refuse(refusal, c.refusedLine(scan));
    // Serve the request: OPTIONS "*" the server answers itself, everything else the handler.
    Exchange x = c.exchange(parser);
    ConnBody body(c, parser, x.expect);
    Reply rep;
    if (x.optionsStar) {
      if (!co_await c.answerOptionsStar(parser, x)) co_return;
    } else {
      c.lendBody(body, x);
      std::optional<std::string> failure;
      try {
        rep = co_await handler(c.req);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      c.checkOnLoop();
      if (failure) co_return c.logPanic(*failure);
      if (c.bodyLost()) co_return;
      // A body that broke its framing is refused as a malformed head is, whatever the handler made.
      if (c.malformed) co_return co_await c.refuse(400, c.headLine());
      c.takeBodyBack(parser, body, rep, x);
    }
    if (conns.stopping()) x.ctx.keepAlive = false;  // the last request of a stopping server
    bool sent = co_await c.out.sendReply(rep, x.ctx);
    if (!c.told(rep, x.ctx, sent)) co_return;

    // Settle the body: what is left of it decides whether the connection carries another request.
    if (x.ctx.keepAlive && x.bodyLeft && co_await c.discard(parser, kMaxDiscard) != Dropped::all)
      x.ctx.keepAlive = false;
    if (c.bodyLost()) co_return;
    if (!x.ctx.keepAlive) co_return co_await c.linger();
  }
}
QUIPPA_FRAME_WARNING_ON

}  // namespace quippa::http
