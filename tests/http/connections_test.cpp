#include "http/connections.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

// One end of a connected pair stands for a connection's socket.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // True when reading the server's end would end at once (data or its end), without blocking.
  bool readable() const {
    pollfd p{fd[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

TEST(Connections, StopEndsTheWaitsAndDrainsOnTheLastClose) {
  Connections conns;
  Pair a, b, c;
  Connections::Waiting wa, wb, wc;
  int drained = 0;
  for (int i = 0; i < 3; ++i) conns.opened();
  conns.waitBegins(wa, a.fd[0]);
  conns.waitBegins(wb, b.fd[0]);
  conns.waitEnds(wb);  // b's request arrived: it is serving
  EXPECT_FALSE(conns.stopping());

  conns.stop([&] { ++drained; });
  EXPECT_TRUE(conns.stopping());
  EXPECT_TRUE(a.readable());
  char ch;
  EXPECT_EQ(::read(a.fd[0], &ch, 1), 0);  // as if the client had closed
  EXPECT_FALSE(b.readable());             // a request under way reads on
  conns.waitBegins(wc, c.fd[0]);          // a wait that begins after the stop ends at once
  EXPECT_TRUE(c.readable());
  conns.waitEnds(wa);
  conns.waitEnds(wc);

  conns.closed();
  conns.closed();
  EXPECT_EQ(drained, 0);
  conns.closed();
  EXPECT_EQ(drained, 1);
  conns.stop([&] { ++drained; });
  EXPECT_EQ(drained, 1);
}

TEST(Connections, StopWithNoneOpenDrainsAtOnce) {
  Connections conns;
  conns.opened();
  conns.closed();
  int drained = 0;
  conns.stop([&] { ++drained; });
  EXPECT_EQ(drained, 1);
}

}  // namespace
}  // namespace quippa::http
