#include "base/offload.hpp"

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace quippa {
namespace {

namespace net = boost::asio;

// Coroutines on two loops offload many jobs at once: every job runs on a pool thread, and every
// coroutine carries on on its own loop's thread after each, also after a job that throws.
TEST(Offload, WorkRunsOnThePoolAndTheCallerResumesOnItsOwnLoop) {
  BlockingPool pool(3);
  constexpr int kCoroutines = 8, kJobs = 20;
  net::io_context loops[2];
  // A loop waiting only on the pool has no work of its own: the guards keep it running.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guards[2];
  std::thread::id loopThread[2];
  std::latch started(2);
  int wrong[2] = {0, 0}, onLoop[2] = {0, 0}, caught[2] = {0, 0}, done[2] = {0, 0};
  for (int l = 0; l < 2; ++l) {
    guards[l].emplace(loops[l].get_executor());
    for (int c = 0; c < kCoroutines; ++c) {
      net::co_spawn(
          loops[l],
          [&, l]() -> net::awaitable<void> {
            for (int j = 0; j < kJobs; ++j) {
              std::thread::id ranOn;
              auto work = [&] {
                ranOn = std::this_thread::get_id();
                if (j % 5 == 0) throw std::runtime_error("job failed");
              };
              try {
                (void)co_await offload(pool, work);
              } catch (const std::runtime_error&) {
                ++caught[l];
              }
              if (std::this_thread::get_id() != loopThread[l]) ++wrong[l];
              if (ranOn == loopThread[0] || ranOn == loopThread[1]) ++onLoop[l];
            }
            if (++done[l] == kCoroutines) guards[l].reset();
          },
          net::detached);
    }
  }
  std::vector<std::thread> threads;
  for (int l = 0; l < 2; ++l) {
    threads.emplace_back([&, l] {
      loopThread[l] = std::this_thread::get_id();
      started.arrive_and_wait();  // both known before any coroutine looks
      loops[l].run();
    });
  }
  for (auto& t : threads) t.join();
  // A pool thread may still be inside the post that woke a loop when that loop runs out of work:
  // the loops may go only once every pool thread has taken a job of this barrier, that is, once
  // each has finished the job before it. The count is static, as the threads read it after the test
  // ends.
  static std::atomic<int> idle;
  idle = 0;
  for (int t = 0; t < 3; ++t) {
    pool.submit([] {
      ++idle;
      while (idle.load() < 3) std::this_thread::yield();
    });
  }
  while (idle.load() < 3) std::this_thread::yield();
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(done[l], kCoroutines) << l;
    EXPECT_EQ(wrong[l], 0) << l;
    EXPECT_EQ(onLoop[l], 0) << l;
    EXPECT_EQ(caught[l], kCoroutines * kJobs / 5) << l;
  }
}

}  // namespace
}  // namespace quippa
