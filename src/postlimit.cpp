/*
 * Limits posts per client with buckets that start full and refill with time up to the burst. A map
 * finds the bucket and a list orders clients by latest attempt, refused ones included; one mutex
 * guards both.
 */
#include "postlimit.hpp"

#include <cmath>
#include <cstring>

namespace quippa {

PostLimiter::PostLimiter(uint32_t perMinute, uint32_t burst, size_t maxClients)
    : perSecond_(perMinute / 60.0),
      burst_(burst ? burst : perMinute),
      maxClients_(maxClients ? maxClients : 1) {
  buckets_.reserve(maxClients_);
}

size_t PostLimiter::Hash::operator()(const http::IpAddress& a) const noexcept {
  uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, a.bytes.data(), 8);
  std::memcpy(&hi, a.bytes.data() + 8, 8);
  uint64_t h = (hi ^ (lo * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

uint64_t PostLimiter::take(const http::IpAddress& client, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = buckets_.find(client);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxClients_) {
      // The key is read from the list's front, so the erase must precede the pop.
      buckets_.erase(idle_.front());
      idle_.pop_front();
    }
    idle_.push_back(client);
    it = buckets_.emplace(client, Bucket{burst_, now, std::prev(idle_.end())}).first;
  } else {
    idle_.splice(idle_.end(), idle_, it->second.place);
  }
  Bucket& b = it->second;
  // Threads can take the lock out of clock order; moving `last` back would credit time twice.
  if (now > b.last) {
    b.posts = std::min(burst_,
                       b.posts + std::chrono::duration<double>(now - b.last).count() * perSecond_);
    b.last = now;
  }
  if (b.posts >= 1) {
    b.posts -= 1;
    return 0;
  }
  // Rounded up, less a hair so that a wait of exactly a minute is not read as 61 s.
  double wait = std::ceil((1 - b.posts) / perSecond_ - 1e-9);
  // 0 means admitted, so a refusal returns at least 1: at 6 a minute, 0.4 left gives 0.6 / 0.1 = 6
  // seconds.
  return wait < 1 ? 1 : static_cast<uint64_t>(wait);
}

size_t PostLimiter::clients() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

}  // namespace quippa
