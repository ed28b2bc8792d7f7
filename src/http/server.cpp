#include "http/server.hpp"

#include "http/coro.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "http/budget.hpp"
#include "http/conn.hpp"
#include "http/port.hpp"

namespace quippa::http {

using boost::system::error_code;

namespace {

// Accept failures that pass by themselves: an interrupted call, the process out of descriptors, a
// time-out. Any other failure ends the listener.
bool temporary(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EINTR || v == EMFILE || v == ETIMEDOUT || v == EAGAIN);
}

std::string pauseText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The loops as Serving::post reaches them: emptied before they go.
struct LoopPost {
  Mutex mu;
  std::vector<net::io_context*> loops GUARDED_BY(mu);
};

struct Listener {
  // Before the loops: connections destroyed with their loops still count out of the budget, and
  // leave `conns` as their frames go.
  Timeouts timeouts;
  AnsweredHook answered;
  std::unique_ptr<ConnBudget> budget;
  Connections conns;
  std::vector<std::unique_ptr<net::io_context>> contexts;  // one per thread
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  ConnStats* stats = nullptr;
  std::string name;  // "ADDR:PORT" as configured, for error texts
  Error failure;
  // When an orderly stop must be done, its log drain included.
  std::optional<std::chrono::steady_clock::time_point> stopDeadline;

  void stop() {
    for (auto& c : contexts) c->stop();
  }
};

net::awaitable<void> acceptLoop(tcp::acceptor& acc, Listener& l, const Handler& handler) {
  using std::chrono::milliseconds;
  milliseconds pause{0};
  size_t next = 0;
  for (;;) {
    net::io_context& target = *l.contexts[next];
    auto [ec, sock] = co_await acc.async_accept(target, tok);
    if (l.conns.stopping()) co_return;  // the acceptor was closed
    if (!ec) {
      pause = milliseconds{0};
      if (!l.budget->opened()) {
        // Nothing could make room: the new connection is closed at once, without a word.
        l.budget->closed();
        error_code ignored;
        sock.close(ignored);
        continue;
      }
      l.conns.opened();
      net::co_spawn(target,
                    serveConnection(std::move(sock), handler, l.conns, l.timeouts, l.budget.get(),
                                    next, l.stats ? &l.stats->at(next) : nullptr,
                                    l.answered ? &l.answered : nullptr),
                    [&l](std::exception_ptr) { l.conns.closed(); });
      next = (next + 1) % l.contexts.size();
      continue;
    }
    if (ec == net::error::connection_aborted) continue;
    std::string text =
        "accept tcp " + l.name + ": " +
        (ec.category() == boost::system::system_category() ? osReason(ec.value()) : ec.message());
    if (!temporary(ec)) {
      l.failure = Error{text};
      l.stop();
      co_return;
    }
    // Out of descriptors after all (files held by requests): make room as well as waiting.
    if (ec.value() == EMFILE) l.budget->evictOldest();
    pause = pause.count() == 0 ? milliseconds{5} : std::min(pause * 2, milliseconds{1000});
    log::warn("http: Accept error: {}; retrying in {}", text, pauseText(pause));
    // The timer lives only while it waits: a loop parked in accept holds nothing but the acceptor.
    net::steady_timer timer(acc.get_executor(), pause);
    co_await timer.async_wait(tok);
  }
}

// Waits for the signals `o` asks for. SIGHUP calls onHangup; the first SIGTERM or SIGINT stops the
// server in order, and a second one, or the time-out running out first, ends the process with 1.
net::awaitable<void> handleSignals(net::signal_set& signals, tcp::acceptor& acc, Listener& l,
                                   const ServerOptions& o) {
  net::steady_timer deadline(acc.get_executor());
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(tok);
    if (ec) co_return;
    if (sig == SIGHUP) {
      o.onHangup();
      continue;
    }
    if (l.conns.stopping()) {
      log::drain(log::kDrainWait);
      std::_Exit(1);
    }
    log::info("Shutting down");
    if (o.onStopping) o.onStopping();
    l.stopDeadline = std::chrono::steady_clock::now() + o.shutdownTimeout;
    error_code ignored;
    acc.close(ignored);
    deadline.expires_after(o.shutdownTimeout);
    deadline.async_wait([](error_code ec) {
      if (ec) return;
      log::warn("Shutdown timed out");
      log::drain(log::kDrainWait);
      std::_Exit(1);
    });
    l.conns.stop([&l] { l.stop(); });
  }
}

// The endpoint to listen on for `addr`:`port`, or the error: "listen tcp: address PORT: invalid
// port" for a port that is not a number from 0 to 65535, "listen tcp ADDR:PORT: lookup HOST:
// reason" for an address that does not resolve. `wildcard` tells whether it means every address.
Result<tcp::endpoint> listenEndpoint(const net::any_io_executor& ex, const std::string& addr,
                                     const std::string& port, bool& wildcard) {
  std::string host = addr;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  // Only a number names the port: never a service name, never a number taken modulo 65536.
  std::optional<uint16_t> number = parsePort(port);
  if (!number) return {{}, Error{"listen tcp: address " + port + ": invalid port"}};
  error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(wildcard ? "::" : host, std::to_string(*number),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    std::string reason = ec ? ec.message() : std::string("no address");
    return {{},
            Error{"listen tcp " + addr + ":" + port + ": lookup " +
                  (wildcard ? std::string() : host) + ": " + toLower(reason)}};
  }
  return {results.begin()->endpoint(), {}};
}

// Opens, binds and listens; the error reads "listen tcp ADDR:PORT: bind: reason", or one of
// listenEndpoint's.
Error openAcceptor(tcp::acceptor& acc, const std::string& addr, const std::string& port,
                   const std::string& name) {
  bool wildcard = false;
  auto [ep, err] = listenEndpoint(acc.get_executor(), addr, port, wildcard);
  if (err) return err;
  error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    acc.open(ep.protocol(), ec);
    if (ec && wildcard && ep.address().is_v6()) {
      ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 here: every IPv4 address
      continue;
    }
    break;
  }
  if (ec) return Error{"listen tcp " + name + ": socket: " + osReason(ec.value())};
  if (ep.address().is_v6() && wildcard) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Error{"listen tcp " + name + ": bind: " + osReason(ec.value())};
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp " + name + ": listen: " + osReason(ec.value())};
  return {};
}

// The processors this process may run on: a server started under taskset or in a container limited
// to some CPUs gets one loop per CPU it has, not per CPU of the machine.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// Makes the event loops, one per thread. Each loop opens its epoll, eventfd and timerfd descriptors
// when its first socket or timer is made; make them now, so that running out of descriptors later
// only makes accepts fail. With too few descriptors for one loop per thread (each takes three),
// fewer loops serve, leaving most descriptors for connections.
Error makeLoops(Listener& l, unsigned threads) {
  size_t loops = threads;
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    loops = std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 12, 1, loops);
  }
  for (size_t i = 0; i < loops; ++i) {
    // A hint of 1: one thread runs each loop, with Asio's locking. Pools post completions to the
    // loops from their threads, so the scheduler's locking must stay; the sockets' own locking
    // could go (every socket's reads and writes start on its loop), but dropping it gained nothing
    // measurable.
    auto c = std::make_unique<net::io_context>(1);
    try {
      tcp::socket warmSocket(*c);
      net::steady_timer warmTimer(*c);
    } catch (const std::exception& x) {
      if (i == 0) return Error{"listen tcp " + l.name + ": " + x.what()};
      break;
    }
    l.guards.push_back(net::make_work_guard(*c));
    l.contexts.push_back(std::move(c));
  }
  return {};
}

// Takes over the signals `o` asks for (see handleSignals); the others keep their default action.
void takeSignals(net::signal_set& signals, const ServerOptions& o) {
  if (o.shutdownTimeout.count() > 0) {
    signals.add(SIGTERM);
    signals.add(SIGINT);
  }
  if (o.onHangup) signals.add(SIGHUP);
}

// Accepts on `acc` and runs every loop on a thread of its own until the server is stopped or the
// listener fails (`l.failure` then holds why).
void runLoops(Listener& l, tcp::acceptor& acc, net::signal_set& signals, const Handler& handler,
              const ServerOptions& options, const std::shared_ptr<LoopPost>& posts) {
  net::co_spawn(*l.contexts[0], acceptLoop(acc, l, handler), [&l](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      l.failure = Error{std::string("accept tcp ") + l.name + ": " + x.what()};
    } catch (...) {
      l.failure = Error{"accept tcp " + l.name + ": unknown failure"};
    }
    l.stop();
  });
  if (options.onListening) {
    error_code ec;
    options.onListening(acc.local_endpoint(ec).port(), [&l] { l.stop(); });
  }
  net::co_spawn(*l.contexts[0], handleSignals(signals, acc, l, options), net::detached);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < l.contexts.size(); ++i) {
    net::io_context& c = *l.contexts[i];
    try {
      pool.emplace_back([&c] { c.run(); });
    } catch (const std::system_error& e) {
      // Out of threads: the loops that have one serve (none has a connection yet).
      log::warn("http: {} of {} loops serve: cannot start a thread: {}", i, l.contexts.size(),
                osReason(e.code().value()));
      while (l.guards.size() > i) l.guards.pop_back();
      l.contexts.erase(l.contexts.begin() + static_cast<std::ptrdiff_t>(i), l.contexts.end());
      break;
    }
  }
  // Told once the loops that serve are known, so the pings go only to loops that run.
  if (options.onServing) {
    error_code ec;
    Serving serving;
    serving.port = acc.local_endpoint(ec).port();
    serving.loops = l.contexts.size();
    {
      MutexLock lock(posts->mu);
      for (auto& c : l.contexts) posts->loops.push_back(c.get());
    }
    serving.post = [posts](size_t loop, std::function<void()> fn) {
      MutexLock lock(posts->mu);
      if (loop < posts->loops.size()) net::post(*posts->loops[loop], std::move(fn));
    };
    options.onServing(serving);
  }
  l.contexts[0]->run();
  for (auto& t : pool) t.join();
}

}  // namespace

unsigned defaultThreads() {
  unsigned n = usableCpus();
  return n ? n : 1;
}

Error checkListenAddress(const std::string& addr, const std::string& port) {
  net::io_context ctx(1);
  bool wildcard = false;
  return listenEndpoint(ctx.get_executor(), addr, port, wildcard).err;
}

Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     unsigned threads) {
  ServerOptions o;
  o.threads = threads;
  return listenAndServe(addr, port, std::move(handler), o);
}

Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     const ServerOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a vanished client is an error value, not a signal
  // Both on the heap: see the end.
  auto listener = std::make_unique<Listener>();
  auto served = std::make_unique<Handler>(std::move(handler));
  Listener& l = *listener;
  l.name = addr + ":" + port;
  l.timeouts = options.timeouts;
  l.stats = options.stats;
  l.answered = options.onAnswered;
  unsigned threads = options.threads ? options.threads : defaultThreads();
  ConnBudget::raiseDescriptorLimit();
  if (Error err = makeLoops(l, threads ? threads : 1)) return err;
  tcp::acceptor acc(*l.contexts[0]);
  // Before a client can connect, and before any loop thread starts: once the server is reachable,
  // a signal it handles no longer ends it.
  net::signal_set signals(*l.contexts[0]);
  takeSignals(signals, options);
  if (Error err = openAcceptor(acc, addr, port, l.name)) return err;
  // What the loops, the listener and the log hold is left out of the connections' share.
  l.budget = std::make_unique<ConnBudget>(ConnBudget::fromDescriptorLimit(), l.contexts.size());
  auto posts = std::make_shared<LoopPost>();
  runLoops(l, acc, signals, *served, options, posts);
  if (l.failure) {
    // The process ends after this. A connection waiting on a pool meanwhile (a store in progress)
    // is posted back to its loop and the handler when that thread is done, so both are left in
    // place rather than destroyed under it.
    (void)listener.release();
    (void)served.release();
    return l.failure;
  }
  MutexLock lock(posts->mu);
  posts->loops.clear();  // the loops go with the listener
  if (l.stopDeadline) log::drainUntil(*l.stopDeadline);
  return {};
}

}  // namespace quippa::http
