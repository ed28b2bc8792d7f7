// One client connection: requests read off the socket one after another, each served by the
// handler, until either side closes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connections.hpp"
#include "http/handler.hpp"

namespace quippa::http {

// Serves one accepted connection with `handler` until either side closes it, or until the server
// stops (`conns`): a request whose head has arrived is still served, with "Connection: close".
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket sock, const Handler& handler,
                                             Connections& conns);

// The client address as "host:port": IPv6 in brackets, IPv4-mapped IPv6 as plain IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quippa::http
