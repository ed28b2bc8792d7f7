#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request.hpp"

namespace quippa::http::testing {

// A request body held in memory, handed out at most `piece` bytes per read. With `failAt` set,
// reads fail once that many bytes have been handed out, as when a client goes away (with an error
// of kind `transport`, as the server's reader gives).
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string data, size_t piece = 1 << 20, size_t failAt = std::string::npos)
      : data_(std::move(data)), piece_(piece), failAt_(failAt) {}

  boost::asio::awaitable<Result<size_t>> read(char* out, size_t size) override {
    if (pos_ >= failAt_)
      co_return Result<size_t>{0, Error{"connection reset by peer", Error::Kind::transport}};
    size_t n = std::min({size, piece_, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    co_return Result<size_t>{n, {}};
  }

  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t failAt_;
  size_t pos_ = 0;
};

// Runs the coroutine `a` to its end on a private io_context and returns its value.
template <class T>
T runSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  T result{};
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result = co_await std::move(a); },
      boost::asio::detached);
  ioc.run();
  return result;
}

}  // namespace quippa::http::testing
