// Counts the heap allocations of a benchmark binary: its global operator new is replaced to count
// each one in `allocations`. Included by exactly one source file of each binary that reports
// "allocs".
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// GCC sees malloc'd memory reach free through inlined delete expressions and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
