// The server: listens on an address and serves every connection with one handler, on one event
// loop per thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "http/answered.hpp"
#include "http/connstats.hpp"
#include "http/handler.hpp"
#include "http/timeouts.hpp"

namespace quippa::http {

// What a server that listens offers its owner.
struct Serving {
  unsigned short port = 0;  // the port bound
  size_t loops = 0;         // the event loops that serve
  // Runs `fn` on loop `loop` (below `loops`) when that loop gets to it; never waits. Once the
  // server has stopped, nothing posted runs.
  std::function<void(size_t loop, std::function<void()> fn)> post;
};

// How the server runs.
struct ServerOptions {
  unsigned threads = 0;  // 0: one per processor the process may run on
  Timeouts timeouts;     // how long each wait on a client may last
  // Called once the listener is bound, with its port and a function that stops the server (after
  // which listenAndServe returns an empty Error). For tests and benchmark programs.
  std::function<void(unsigned short port, std::function<void()> stop)> onListening;
  // Called once the listener is bound, before any loop runs, with what the server offers.
  std::function<void(const Serving&)> onServing;
  // Above zero, SIGTERM and SIGINT stop the server in order: no more accepting, connections that
  // wait for a request closed, requests whose head has arrived finished with "Connection: close",
  // and then listenAndServe returns an empty Error. When this time runs out first, or at a second
  // signal, the process exits with status 1 at once. Zero leaves both signals alone.
  std::chrono::seconds shutdownTimeout{0};
  // When set, SIGHUP calls it (on an event loop) instead of ending the process.
  std::function<void()> onHangup;
  // When set, called (on an event loop) as an orderly stop begins.
  std::function<void()> onStopping;
  // When set, each loop counts its connections in its own copy (loop i in stats->at(i)).
  ConnStats* stats = nullptr;
  // When set, called on the connection's loop after every answer (see Answered).
  AnsweredHook onAnswered;
};

// The threads, and so the event loops, the server runs when asked for 0: one per processor the
// process may run on. A server may run fewer loops than it was asked for, never more.
unsigned defaultThreads();

// The error listenAndServe would give for `addr`:`port` before it binds (a port that is no number
// from 0 to 65535, an address that does not resolve), or none. Binds nothing.
Error checkListenAddress(const std::string& addr, const std::string& port);

// Listens on `addr`:`port` ("", "0.0.0.0" or "::" mean every IPv4 and IPv6 address) and serves
// every connection with `handler` on `threads` threads (0: one per processor it may run on).
// Returns when the listener cannot start or fails, with that error, or with none once the server
// was stopped (an orderly stop, or the stop function of onListening).
Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     unsigned threads = 0);
Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     const ServerOptions& options);

}  // namespace quippa::http
