#include "base/pool.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace quippa {
namespace {

// Every thread takes a job at once (the jobs wait for each other, so fewer threads would hang),
// and jobs that found every thread busy run once threads come free, none lost or run twice.
TEST(BlockingPool, RunsAsManyJobsAtOnceAsThreadsAndQueuesTheRest) {
  constexpr int kThreads = 4;
  constexpr int kQueued = 200;
  BlockingPool pool(kThreads);
  std::latch together(kThreads);
  std::latch finished(kThreads + kQueued);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> runs{0};
  for (int i = 0; i < kThreads; ++i) {
    pool.submit([&] {
      together.arrive_and_wait();
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++runs;
      finished.count_down();
    });
  }
  for (int i = 0; i < kQueued; ++i) {
    pool.submit([&] {
      ++runs;
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(runs.load(), kThreads + kQueued);
  EXPECT_EQ(threads.size(), size_t{kThreads});
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // Idle threads wake for later work too.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::latch again(1);
  pool.submit([&] { again.count_down(); });
  again.wait();
}

}  // namespace
}  // namespace quippa
