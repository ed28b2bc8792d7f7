// Any bytes as what a client sends on one connection, in pieces of random sizes with the loop run
// between them, to serveConnection over a socket pair in this process; the handler reads the
// body in a way of its own each time (not at all, part of it, all of it in pieces of random sizes,
// past its end) and answers with a short or a chunked reply, or throws. The choices come from a
// generator seeded by the input, so a corpus of plain requests serves. Checks that the connection
// ends once the client has sent all and closed its side, that no handler gets more body bytes than
// were sent, that every answer the client gets begins with a status line, and that each handler
// that answered got its reply sent.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/conn.hpp"
#include "http/connections.hpp"
#include "http/coro.hpp"
#include "http/reply.hpp"

namespace {

using namespace quippa::http;

void check(bool ok) {
  if (!ok) std::abort();
}

// The loop's own turns: what is ready runs before the next piece goes out.
net::awaitable<void> yield(std::mt19937& rng) {
  auto loop = co_await net::this_coro::executor;
  for (unsigned i = rng() % 4; i > 0; --i) co_await net::post(loop, net::use_awaitable);
}

// Writes `wire` in pieces, then closes the sending side. A server that closed first ends it early.
net::awaitable<void> send(tcp::socket& client, std::string_view wire, std::mt19937& rng) {
  while (!wire.empty()) {
    size_t n = std::min<size_t>(wire.size(), 1 + rng() % (rng() % 8 == 0 ? 4096 : 64));
    auto [ec, sent] = co_await net::async_write(client, net::buffer(wire.data(), n), tok);
    if (ec) co_return;
    wire.remove_prefix(n);
    co_await yield(rng);
  }
  ::shutdown(client.native_handle(), SHUT_WR);
}

// Reads what the server sends until it closes.
net::awaitable<void> receive(tcp::socket& client, std::string& got) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(buf), tok);
    if (ec || n == 0) co_return;
    got.append(buf, n);
  }
}

struct Tally {
  uint64_t bodyBytes = 0;  // read by all the handlers
  size_t answered = 0;     // handlers that returned a reply
};

Reply answer(std::mt19937& rng, Tally& tally) {
  Reply r;
  r.status = rng() % 5 == 0 ? 404 : 200;
  r.text().assign(rng() % 3 == 0 ? 3000 + rng() % 5000 : rng() % 100, 'x');
  if (rng() % 8 == 0) r.set("Connection", "close");
  ++tally.answered;
  return r;
}

// Reads the body as the generator says, then answers. The reply is made after the last co_await
// and returned once: clang 14 mishandles a reply that lives across one, or a co_return inside the
// loop.
net::awaitable<Reply> handle(Request& req, std::mt19937& rng, Tally& tally) {
  char buf[8192];
  const unsigned how = rng() % 6;
  uint64_t want = how == 1 ? rng() % 300 : UINT64_MAX;  // 0: none; 1: part; else all
  uint64_t got = 0;
  bool lost = false;
  while (how != 0 && got < want) {
    size_t size = 1 + rng() % (how == 2 ? 8 : sizeof buf);
    quippa::Result<size_t> read =
        co_await req.body->read(buf, std::min<uint64_t>(size, want - got));
    if (read.err) {
      lost = true;
      break;
    }
    if (read.value == 0) {
      // At the end, the end again.
      if (how == 3) check((co_await req.body->read(buf, sizeof buf)).value == 0);
      break;
    }
    check(read.value <= size);
    got += read.value;
    tally.bodyBytes += read.value;
    if (rng() % 4 == 0) co_await yield(rng);
  }
  if (!lost && rng() % 50 == 0) throw std::runtime_error("a handler fails");
  co_return lost ? errorReply(503, "lost") : answer(rng, tally);
}

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static net::io_context io;
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  std::seed_seq seed(wire.begin(), wire.end());
  std::mt19937 rng(seed);

  // A socket pair rather than a loopback connection: thousands of inputs a second would leave as
  // many ports in TIME_WAIT. The server's TCP options fail on it unseen, and its peer has no
  // address.
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  tcp::socket client(io), server(io);
  client.assign(tcp::v4(), fds[0]);
  server.assign(tcp::v4(), fds[1]);

  Connections conns;
  Timeouts limits{std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(0),
                  std::chrono::seconds(0)};  // the client always ends: no wait needs a limit
  Tally tally;
  Handler handler = [&](Request& req) { return handle(req, rng, tally); };
  bool ended = false;
  std::string got;
  conns.opened();
  net::co_spawn(io, serveConnection(std::move(server), handler, conns, limits),
                [&](std::exception_ptr e) {
                  check(!e);
                  conns.closed();
                  ended = true;
                });
  net::co_spawn(io, send(client, wire, rng), net::detached);
  net::co_spawn(io, receive(client, got), net::detached);
  io.restart();
  io.run();
  check(ended);
  check(tally.bodyBytes <= size);

  // The status lines: the 100 Continue the body reader may send, and one per reply. A handler's
  // reply is sent whole to a client that reads to the end.
  check(got.empty() || got.starts_with("HTTP/1.1 "));
  check(count(got, "HTTP/1.1 ") - count(got, "HTTP/1.1 100 Continue") >= tally.answered);
  return 0;
}
