// One client connection: requests read off the socket one after another, each served by the
// handler, until either side closes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"

namespace quippa::http {

// Serves one accepted connection with `handler` until either side closes it.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket sock, const Handler& handler);

// The client address as "host:port": IPv6 in brackets, IPv4-mapped IPv6 as plain IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace quippa::http
