// How long the server waits on a client at each step of a connection.
#pragma once

#include <chrono>

namespace quippa::http {

// Each in seconds; zero waits for ever.
struct Timeouts {
  std::chrono::seconds header{60};  // from a request's first byte (or the accept) to its head's end
  std::chrono::seconds idle{120};   // a kept-alive connection waiting for its next request
  std::chrono::seconds body{60};    // the longest pause while a body is read or dropped
  std::chrono::seconds send{60};    // the longest time a reply may make no progress
};

}  // namespace quippa::http
