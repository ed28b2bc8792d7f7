#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace quippa::http {

// Turns one request into one reply. A handler that throws is logged and its connection closed.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// Listens on `addr`:`port` ("", "0.0.0.0" or "::" mean every IPv4 and IPv6 address) and serves
// every connection with `handler` on `threads` threads (0: one per core). Returns only when the
// listener cannot start or fails, with that error.
Error listenAndServe(const std::string& addr, const std::string& port, Handler handler,
                     unsigned threads = 0);

}  // namespace quippa::http
