// One client connection: requests read off the socket one after another, each served by the
// handler, until either side closes.
//
// The thread rule: a connection's coroutine runs only on its own loop; pools run plain functions.
// Every wait, the deadline and the handler's steps between its co_awaits run on the loop's thread;
// a handler that blocks hands a plain function to a pool with `offload` (base/offload.hpp), which
// resumes it on the loop. Debug builds check it after every handler.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/answered.hpp"
#include "http/connections.hpp"
#include "http/connstats.hpp"
#include "http/handler.hpp"
#include "http/timeouts.hpp"

namespace quippa::http {

class ConnBudget;

// Serves one accepted connection (its executor an io_context's) with `handler` until either side
// closes it, a wait on the client outlasts its limit in `limits`, or the server stops (`conns`): a
// request whose head has arrived is still served, with "Connection: close". With a `budget`, the
// connection counts in it (already counted as opened) and waits for requests in its list `list`,
// which is also the index of its loop (Request::loop), by which handlers find their loop's state.
// With `stats`, the connection is counted there (its loop's copy). With `answered`, each answer is
// told to it once sent.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket sock,
                                             const Handler& handler, Connections& conns,
                                             const Timeouts& limits, ConnBudget* budget = nullptr,
                                             size_t list = 0, LoopConnStats* stats = nullptr,
                                             const AnsweredHook* answered = nullptr);

// The client address as "host:port": IPv6 in brackets, IPv4-mapped IPv6 as plain IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quippa::http
