#include "http/conn.hpp"

// GCC 12 mistakes Asio's coroutine frame allocator for a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "http/connections.hpp"
#include "http/reply.hpp"

namespace quippa::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the handler saw of the body: its bytes, or the failed read.
struct Seen {
  std::string body;
  Error err;
  bool called = false;
};

// One connection served on a loopback pair: `bytes` are in the server's socket and the server's
// connections are stopped before the loop starts (the stop of a server that caught its signal while
// a head was on the way, the connection still waiting for it). Returns all the client got.
std::string serveOnce(const std::string& bytes, Seen& seen) {
  net::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  net::write(client, net::buffer(bytes));

  Connections conns;
  Timeouts limits;
  Handler handler = [&seen](Request& req) -> net::awaitable<Reply> {
    seen.called = true;
    char buf[64];
    for (;;) {
      auto [n, err] = co_await req.body->read(buf, sizeof buf);
      if (err) {
        seen.err = err;
        co_return errorReply(503, "lost");
      }
      if (n == 0) break;
      seen.body.append(buf, n);
    }
    Reply r;
    r.body = "stored";
    co_return r;
  };
  conns.opened();
  conns.stop([] {});
  net::co_spawn(io, serveConnection(std::move(server), handler, conns, limits),
                [&conns](std::exception_ptr) { conns.closed(); });
  io.run();

  std::string got;
  boost::system::error_code ec;
  net::read(client, net::dynamic_buffer(got), ec);  // to the server's close
  return got;
}

// The orderly stop shuts the reading side of a connection that waits for a request. A head that was
// already on its way is still served, but a body that had not yet come ends early: the handler
// must be told so, not given the part that came as the whole body.
TEST(Conn, StopWithAHeadBufferedCutsItsBodyShort) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  {
    Seen seen;
    std::string got = serveOnce(head + "01234", seen);
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.err.kind, Error::Kind::transport) << seen.err.text;
    EXPECT_EQ(seen.body, "01234");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }

  // A whole request that arrived before the stop is served in full, and closes the connection.
  Seen seen;
  std::string got = serveOnce(head + "0123456789", seen);
  EXPECT_FALSE(seen.err) << seen.err.text;
  EXPECT_EQ(seen.body, "0123456789");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;

  // With nothing sent the stop just closes.
  Seen none;
  EXPECT_EQ(serveOnce("", none), "");
  EXPECT_FALSE(none.called);
}

}  // namespace
}  // namespace quippa::http
