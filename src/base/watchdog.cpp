/*
 * Each loop has a flag that its ping sets; a detached thread checks the flags every period and
 * beats only when all are set.
 */
#include "base/watchdog.hpp"

#include <thread>

namespace quippa {

LoopPings::LoopPings(size_t loops, Post post)
    : loops_(loops), post_(std::move(post)), answered_(new std::atomic<bool>[loops]) {
  for (size_t i = 0; i < loops_; ++i) ping(i);
}

void LoopPings::ping(size_t loop) {
  // Cleared before posting: a later clear could wipe out a quick answer, and check would then
  // never ping that loop again.
  answered_[loop].store(false, std::memory_order_relaxed);
  post_(loop,
        [answered = answered_, loop] { answered[loop].store(true, std::memory_order_release); });
}

bool LoopPings::check() {
  bool all = true;
  for (size_t i = 0; i < loops_; ++i) {
    if (!answered_[i].load(std::memory_order_acquire)) {
      all = false;
      continue;
    }
    ping(i);
  }
  return all;
}

void startWatchdog(std::shared_ptr<LoopPings> pings, std::chrono::microseconds period,
                   std::function<void()> beat) {
  std::thread([pings = std::move(pings), period, beat = std::move(beat)] {
    for (;;) {
      std::this_thread::sleep_for(period);
      if (pings->check()) beat();
    }
  }).detach();
}

}  // namespace quippa
