// The server: listens on an address and serves every connection with one handler, on one event
// loop per thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/timeouts.hpp"

namespace quippa::http {

// How the server runs.
struct ServerOptions {
  unsigned threads = 0;  // 0: one per processor the process may run on
  Timeouts timeouts;     // how long each wait on a client may last
  // Called once the listener is bound, with its port and a function that stops the server (after
  // which listenAndServe returns an empty Error). For tests and benchmark programs.
  std::function<void(unsigned short port, std::function<void()> stop)> onListening;
};

// Listens on `addr`:`port` ("", "0.0.0.0" or "::" mean every IPv4 and IPv6 address) and serves
// every connection with `handler` on `threads` threads (0: one per processor it may run on).
// Returns only when the listener cannot start or fails, with that error.
Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     unsigned threads = 0);
Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     const ServerOptions& options);

}  // namespace quippa::http
