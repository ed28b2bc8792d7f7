// What the HTTP layer's coroutines share: the aliases, the completion token that gives errors as
// values rather than exceptions, and the one warning GCC 12 gives wrongly for them. Include it
// first after a file's own header, so the warning is off before any coroutine is built.
#pragma once

// GCC 12 mistakes Asio's coroutine frame allocator for a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quippa::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
inline constexpr auto tok = net::as_tuple(net::use_awaitable);

}  // namespace quippa::http
