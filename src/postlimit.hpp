// The limit on posts per client: a bucket of posts per client address, refilled at post_rate a
// minute up to post_burst, shared by all loops and touched only by posts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "base/mutex.hpp"
#include "http/proxies.hpp"

namespace quippa {

class PostLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // The most clients the table remembers; a new one beyond them replaces the longest idle.
  static constexpr size_t kMaxClients = 65536;

  // `perMinute` posts a minute (above 0), up to `burst` at once (0: `perMinute`).
  PostLimiter(uint32_t perMinute, uint32_t burst, size_t maxClients = kMaxClients);

  // Takes one post of `client` at `now`: 0 when it may post, else the whole seconds, at least 1,
  // until it may (nothing is taken then).
  uint64_t take(const http::IpAddress& client, Clock::time_point now) EXCLUDES(mu_);

  // The clients the table holds now.
  size_t clients() const EXCLUDES(mu_);

 private:
  struct Hash {
    size_t operator()(const http::IpAddress& a) const noexcept;
  };
  struct Bucket {
    double posts = 0;  // posts it may make now, refilled up to the burst
    Clock::time_point last;
    std::list<http::IpAddress>::iterator place;  // in idle_
  };

  const double perSecond_;
  const double burst_;
  const size_t maxClients_;
  mutable Mutex mu_;
  std::unordered_map<http::IpAddress, Bucket, Hash> buckets_ GUARDED_BY(mu_);
  std::list<http::IpAddress> idle_ GUARDED_BY(mu_);  // the longest idle first
};

}  // namespace quippa
