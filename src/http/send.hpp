// Writing to a client: replies as the server frames them, raw bytes straight from the caller's
// buffers while the socket takes them, file ranges by sendfile, and the gentle close.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/reply.hpp"
#include "http/wire.hpp"

namespace quippa::http {

// One connection's output. It owns every buffer a send may still need after it suspends, so a
// send may resume on another thread than it began on. Every call returns false once the connection
// failed.
class Sender {
 public:
  explicit Sender(boost::asio::ip::tcp::socket& sock) : sock_(sock) {}

  // Sends `rep` framed as writeHead decides for `ctx` (which it may update).
  boost::asio::awaitable<bool> sendReply(const Reply& rep, ReplyContext& ctx);

  // Sends every byte of `iov`, first straight from the caller's buffers, then (when the socket is
  // full) from a copy of what is left; the caller's buffers need not outlive the call. `more`: more
  // follows at once, so the kernel may hold a short tail back.
  boost::asio::awaitable<bool> send(iovec* iov, int count, bool more = false);
  boost::asio::awaitable<bool> send(std::string_view s, bool more = false);

  // Streams `length` bytes of `file` from `offset`. False also when the file ended early (either
  // way the framing is lost).
  boost::asio::awaitable<bool> sendFile(int file, int64_t offset, uint64_t length);

  // Half-closes and reads until the client closes (within a bound), so a reply is not lost to a
  // reset caused by unread input.
  boost::asio::awaitable<void> closeGently();

  // Gives back the reply buffer, for a connection about to wait idle.
  void release() { std::string().swap(head_); }

 private:
  // sendReply for a shared body held in a file: the head, then the body by sendfile.
  boost::asio::awaitable<bool> sendHeld(const Reply& rep, const SharedBody& body, ReplyContext& ctx);

  boost::asio::ip::tcp::socket& sock_;
  std::string head_;     // the reply's head, and a short body behind it
  std::string pending_;  // bytes the socket had no room for
};

}  // namespace quippa::http
