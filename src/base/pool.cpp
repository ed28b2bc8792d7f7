#include "base/pool.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>
#include "base/mutex.hpp"

#include "base/log.hpp"

namespace quippa {

namespace {

// When a pool last logged that it could not start a thread, in steady-clock nanoseconds: the
// records come at most once a second, however many jobs are refused meanwhile.
std::atomic<int64_t> lastRefusalLog{INT64_MIN};

void logRefusal(const Error& why) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastRefusalLog.load(std::memory_order_relaxed);
  const int64_t second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  if (last != INT64_MIN && now - last < second) return;
  if (!lastRefusalLog.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log::error("Cannot start a thread for blocking work: {}", why);
}

struct Worker {
  std::binary_semaphore wake{0};
  std::unique_ptr<BlockingPool::Job> job;  // handed over before `wake` is released
};

}  // namespace

struct BlockingPool::State {
  explicit State(size_t threads) : wanted(threads) {}

  Mutex mu;
  size_t wanted GUARDED_BY(mu) = 0;  // threads to start at the first job
  bool started GUARDED_BY(mu) = false;
  std::deque<std::unique_ptr<Job>> waiting GUARDED_BY(mu);  // jobs that found no idle thread
  std::vector<Worker*> idle GUARDED_BY(mu);
  std::vector<std::unique_ptr<Worker>> workers GUARDED_BY(mu);

  // Starts the threads; called at the first job, under the lock. An error when not even one
  // started (the pool then stays unstarted).
  Error start() REQUIRES(mu);

  void serve(Worker& w) {
    for (;;) {
      w.wake.acquire();
      std::unique_ptr<Job> job = std::move(w.job);
      while (job) {
        job->run();
        job.reset();
        MutexLock lock(mu);
        if (waiting.empty()) {
          idle.push_back(&w);
        } else {
          job = std::move(waiting.front());
          waiting.pop_front();
        }
      }
    }
  }
};

BlockingPool::BlockingPool(size_t threads) : state_(new State(threads)) {}

BlockingPool::~BlockingPool() {
  bool started;
  {
    MutexLock lock(state_->mu);
    started = state_->started;
  }
  if (!started) delete state_;
}

Error BlockingPool::State::start() {
  started = true;
  for (size_t i = 0; i < wanted; ++i) {
    workers.push_back(std::make_unique<Worker>());
    Worker* w = workers.back().get();
    idle.push_back(w);
    try {
      std::thread([s = this, w] { s->serve(*w); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: serve with those that started, if any.
      idle.pop_back();
      workers.pop_back();
      if (i == 0) {
        started = false;
        return Error{"create thread: " + osReason(e.code().value()), Error::Kind::system,
                     e.code().value()};
      }
      break;
    }
  }
  return {};
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  Worker* w = nullptr;
  Error refused;
  {
    MutexLock lock(state_->mu);
    if (!state_->started) refused = state_->start();
    if (!refused) {
      if (state_->idle.empty()) {
        state_->waiting.push_back(std::move(job));
        return;
      }
      w = state_->idle.back();
      state_->idle.pop_back();
      w->job = std::move(job);
    }
  }
  if (refused) {
    logRefusal(refused);
    job->refused(refused);
    return;
  }
  w->wake.release();
}

}  // namespace quippa
