#include "http/server.hpp"

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"

namespace quippa::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
constexpr auto tok = net::as_tuple(net::use_awaitable);

namespace {

// Placeholder connection loop: answers each request head with the handler's reply, then closes.
net::awaitable<void> serveConnection(tcp::socket sock, const Handler& handler) {
  beast::flat_buffer buf;
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(1052672);
  auto [ec, n] = co_await beast::http::async_read_header(sock, buf, parser, tok);
  if (ec) co_return;
  auto& m = parser.get();
  Request req;
  req.method = m.method_string();
  req.target = m.target();
  req.path = std::string(m.target().substr(0, m.target().find('?')));
  Reply rep = co_await handler(req);
  beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(rep.status), 11};
  for (auto& [k, v] : rep.headers) res.set(k, v);
  res.body() = rep.body;
  res.prepare_payload();
  res.keep_alive(false);
  co_await beast::http::async_write(sock, res, tok);
}

}  // namespace

Error listenAndServe(const std::string& addr, const std::string& port, Handler handler, unsigned threads) {
  net::io_context ioc;
  boost::system::error_code ec;
  std::string host = addr;
  if (host.empty() || host == "0.0.0.0") host = "::";
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto address = net::ip::make_address(host, ec);
  if (ec) return Error{"listen tcp " + addr + ":" + port + ": " + ec.message()};
  unsigned short portNum = static_cast<unsigned short>(std::stoul(port));
  tcp::endpoint ep(address, portNum);
  tcp::acceptor acc(ioc);
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp " + addr + ":" + port + ": bind: " + osReason(ec.value())};
  Error result;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    for (;;) {
      auto [aec, sock] = co_await acc.async_accept(tok);
      if (aec) {
        result = Error{aec.message()};
        co_return;
      }
      net::co_spawn(acc.get_executor(), serveConnection(std::move(sock), handler), net::detached);
    }
  }, net::detached);
  (void)threads;
  ioc.run();
  return result;
}

}  // namespace quippa::http
