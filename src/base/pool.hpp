// A small pool of threads that run blocking work (paste stores, the views' file work) off the
// event loops.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/error.hpp"

namespace quippa {

// Threads for work that blocks, such as syncing files to the disk, so that the event loops never
// wait on it. A job goes straight to an idle thread, which sleeps on a semaphore of its own:
// handing work over wakes just that thread, and neither the caller nor the threads contend for one
// shared condition variable (with dozens of sleepers, signalling one can itself block the caller).
class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
    // Called instead of run, on the submitting thread, when the pool has no thread and cannot
    // start one: `why` says what the system answered.
    virtual void refused(const Error& why) noexcept { (void)why; }
  };

  // A pool of `threads` threads, started at the first job and living as long as the process: fewer
  // when the system runs out of threads. When not even one starts, that job is refused (see Job),
  // the failure logged at most once a second, and the next job tries again.
  explicit BlockingPool(size_t threads);
  // Frees what the pool holds when no thread ever started; running threads keep it to the end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on an idle thread, or on the first thread to become idle; never throws.
  void submit(std::unique_ptr<Job> job);

  template <class F>
  void submit(F&& f) {
    struct Call : Job {
      explicit Call(F&& f) : f(std::forward<F>(f)) {}
      void run() noexcept override { f(); }
      std::decay_t<F> f;
    };
    submit(std::unique_ptr<Job>(new Call(std::forward<F>(f))));
  }

 private:
  struct State;
  State* state_;  // freed only when no thread started: threads may still use it while the process
                  // exits
};

}  // namespace quippa
