// The watchdog's proof of life: a ping posted to every event loop, and a beat only while each loop
// has run the last one it was posted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quippa {

// Pings for `loops` loops, each posted by `post` (which runs a function on loop i some time later,
// never on the caller's thread). At most one ping per loop is on its way at any time, so a stuck
// loop gathers no queue of them.
class LoopPings {
 public:
  using Post = std::function<void(size_t loop, std::function<void()> fn)>;

  // Posts the first ping to every loop.
  LoopPings(size_t loops, Post post);

  // True when every loop has run the ping last posted to it; posts a fresh ping to each that has.
  bool check();

 private:
  size_t loops_;
  Post post_;
  std::shared_ptr<std::atomic<bool>[]> answered_;  // shared with the pings on their way

  void ping(size_t loop);
};

// Starts a thread that, every `period`, calls `beat` when `pings` check out. It runs for the rest
// of the process.
void startWatchdog(std::shared_ptr<LoopPings> pings, std::chrono::microseconds period,
                   std::function<void()> beat);

}  // namespace quippa
