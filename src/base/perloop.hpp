// State kept once per event loop, each copy on cache lines of its own: a loop adds to its own
// counters without a lock and without sharing a line with another loop; a reader sums the copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quippa {

// A count that only grows. Written by its loop only, read by whoever sums.
class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// `loops` copies of `Slot`, none sharing a cache line (or the pair of lines the processor fetches
// together) with another.
template <class Slot>
class PerLoop {
 public:
  explicit PerLoop(size_t loops) : n_(loops ? loops : 1), slots_(new Padded[n_]) {}

  // The copy of loop `loop`; a loop index beyond those made shares the copy of loop `loop %
  // size()`.
  Slot& at(size_t loop) { return slots_[loop % n_].slot; }
  const Slot& at(size_t loop) const { return slots_[loop % n_].slot; }
  size_t size() const { return n_; }

  // The sum of `field(slot)` over every copy.
  template <class Field>
  uint64_t sum(Field field) const {
    uint64_t total = 0;
    for (size_t i = 0; i < n_; ++i) total += field(slots_[i].slot).get();
    return total;
  }

 private:
  struct alignas(128) Padded {
    Slot slot;
  };
  size_t n_;
  std::unique_ptr<Padded[]> slots_;
};

}  // namespace quippa
