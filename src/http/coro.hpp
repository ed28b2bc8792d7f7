// What the HTTP layer's coroutines share: the aliases, the completion token that gives errors as
// values rather than exceptions, and brackets for the one warning GCC 12 gives wrongly for them.
#pragma once

// GCC 12 mistakes Asio's coroutine frame allocator for a new/delete mismatch, and says so at the
// end of a coroutine (at -O1, as the sanitizer builds compile). A coroutine it flags goes between
// QUIPPA_FRAME_WARNING_OFF and QUIPPA_FRAME_WARNING_ON; the warning stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define QUIPPA_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QUIPPA_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QUIPPA_FRAME_WARNING_OFF
#define QUIPPA_FRAME_WARNING_ON
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quippa::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
inline constexpr auto tok = net::as_tuple(net::use_awaitable);

}  // namespace quippa::http
