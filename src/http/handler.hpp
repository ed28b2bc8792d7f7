// The one type the server, the connection and the router share: a handler, from a request to its
// reply.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace quippa::http {

// Turns one request into one reply. A handler that throws is logged and its connection closed.
using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

}  // namespace quippa::http
