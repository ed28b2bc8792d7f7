#include "http/deadline.hpp"

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

namespace quippa::http {

namespace net = boost::asio;

struct Deadline::State {
  explicit State(net::io_context::executor_type ex, int f) : timer(ex), fd(f) {}
  net::steady_timer timer;
  int fd;
  Clock::time_point at = Clock::time_point::max();  // max: not armed
  Clock::time_point waitEnd = Clock::time_point::max();
  Interrupt what = Interrupt::all;
  bool waiting = false;
  bool expired = false;
  bool closed = false;
};

namespace {

// (Re)starts the wait for the deadline, or fires it when it has passed.
void watch(const std::shared_ptr<Deadline::State>& s) {
  s->waiting = false;
  if (s->closed || s->at == Deadline::Clock::time_point::max()) return;
  if (Deadline::Clock::now() >= s->at) {
    s->expired = true;
    s->at = Deadline::Clock::time_point::max();
    if (s->what == Interrupt::abort) {
      // The kernel would go on sending what the client does not read long after the close.
      linger reset{1, 0};
      ::setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::shutdown(s->fd, s->what == Interrupt::reads ? SHUT_RD : SHUT_RDWR);
    return;
  }
  s->waiting = true;
  s->waitEnd = s->at;
  s->timer.expires_at(s->at);
  s->timer.async_wait([s](const boost::system::error_code&) { watch(s); });
}

}  // namespace

Deadline::Deadline(net::io_context::executor_type ex, int fd)
    : s_(std::make_shared<State>(ex, fd)) {}

Deadline::~Deadline() {
  s_->closed = true;
  s_->timer.cancel();
}

void Deadline::armAt(Clock::time_point at, Interrupt what) {
  s_->at = at;
  s_->what = what;
  s_->expired = false;
  if (!s_->waiting) {
    watch(s_);
  } else if (at < s_->waitEnd) {
    // The wait ends too late: cancelling it runs watch() again, which waits for the new deadline.
    s_->waitEnd = at;
    s_->timer.cancel();
  }
}

void Deadline::disarm() { s_->at = Clock::time_point::max(); }

bool Deadline::expired() const { return s_->expired; }

}  // namespace quippa::http
