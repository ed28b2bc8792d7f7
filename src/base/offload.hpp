// Running blocking work on a pool from a coroutine, which resumes on its own executor afterwards.
//
// The thread rule: a connection's coroutine runs only on its own loop; pools run plain functions.
// `co_await offload(pool, work)` is the one way across: `work` runs on a pool thread, and the
// coroutine carries on where it was, on the executor that awaited it, never on the pool thread.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace quippa {

namespace offloading {

// The job a coroutine hands the pool: it runs `work` there, or learns it was refused, and resumes
// the coroutine on its executor either way.
template <class F, class Executor, class Handler>
struct Call final : BlockingPool::Job {
  Call(F& w, Error& r, Executor e, Handler h)
      : work(w), refusal(r), ex(std::move(e)), handler(std::move(h)) {}
  void run() noexcept override {
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    resume(thrown);
  }
  // On the caller's own thread, inside the initiation: posted, so that it resumes later.
  void refused(const Error& why) noexcept override {
    refusal = why;
    resume(nullptr);
  }
  void resume(std::exception_ptr thrown) {
    boost::asio::post(ex, [h = std::move(handler), thrown]() mutable { std::move(h)(thrown); });
  }
  F& work;
  Error& refusal;
  Executor ex;
  Handler handler;
};

}  // namespace offloading

// Runs `work()` on `pool` and resumes the caller on its own executor; what `work` throws is thrown
// here. `work` is a plain function: it must not touch what belongs to the caller's loop, and it
// outlives nothing (it runs while the caller waits). An error, `work` not run, when the pool had no
// thread and could not start one.
template <class F>
boost::asio::awaitable<Error> offload(BlockingPool& pool, F& work) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  Error refused;
  co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr)>(
      [&pool, &work, &refused, ex](auto handler) {
        using Call = offloading::Call<F, decltype(ex), decltype(handler)>;
        pool.submit(
            std::unique_ptr<BlockingPool::Job>(new Call(work, refused, ex, std::move(handler))));
      },
      net::use_awaitable);
  co_return refused;
}

}  // namespace quippa
