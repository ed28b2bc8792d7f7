// Running blocking work on a pool from a coroutine, which resumes on its own executor afterwards.
//
// The thread rule: a connection's coroutine runs only on its own loop; pools run plain functions.
// `co_await offload(pool, work)` is the one way across: `work` runs on a pool thread, and the
// coroutine carries on where it was, on the executor that awaited it, never on the pool thread.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/pool.hpp"

namespace quippa {

// Runs `work()` on `pool` and resumes the caller on its own executor; what `work` throws is thrown
// here. `work` is a plain function: it must not touch what belongs to the caller's loop, and it
// outlives nothing (it runs while the caller waits).
template <class F>
boost::asio::awaitable<void> offload(BlockingPool& pool, F& work) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr)>(
      [&pool, &work, ex](auto handler) {
        pool.submit([&work, ex, handler = std::move(handler)]() mutable {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          net::post(ex, [handler = std::move(handler), thrown]() mutable { std::move(handler)(thrown); });
        });
      },
      net::use_awaitable);
}

}  // namespace quippa
