// Writing to a client: replies as the server frames them, raw bytes straight from the caller's
// buffers while the socket takes them, file ranges by sendfile, and the gentle close.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/deadline.hpp"
#include "http/reply.hpp"
#include "http/wire.hpp"

namespace quippa::http {

// One connection's output. A send waits for the socket on the caller's own buffers, so a reply is
// never copied whole. A reply that makes no progress for `sendTimeout`, or takes longer in all than
// transferAllowance gives it, expires `deadline` and fails. Every call returns false once the
// connection failed.
class Sender {
 public:
  Sender(boost::asio::ip::tcp::socket& sock, Deadline& deadline, std::chrono::seconds sendTimeout)
      : sock_(sock), deadline_(deadline), timeout_(sendTimeout) {}

  // Sends `rep` framed as writeHead decides for `ctx` (which it may update).
  boost::asio::awaitable<bool> sendReply(const Reply& rep, ReplyContext& ctx);

  // Sends every byte of `iov` straight from the caller's buffers, waiting while the socket is full.
  // `more`: more follows at once, so the kernel may hold a short tail back.
  boost::asio::awaitable<bool> send(iovec* iov, int count, bool more = false);
  boost::asio::awaitable<bool> send(std::string_view s, bool more = false);

  // Streams `length` bytes of `file` from `offset`. False also when the file ended early (either
  // way the framing is lost).
  boost::asio::awaitable<bool> sendFile(int file, int64_t offset, uint64_t length);

  // Half-closes and reads until the client closes (within a bound of bytes and of `linger`), so a
  // reply is not lost to a reset caused by unread input.
  boost::asio::awaitable<void> closeGently(std::chrono::seconds linger = std::chrono::seconds(2));

  // Gives back the reply buffer, for a connection about to wait idle.
  void release() { std::string().swap(head_); }

 private:
  // sendReply for a shared body held in a file: the head, then the body by sendfile.
  boost::asio::awaitable<bool> sendHeld(const Reply& rep, const SharedBody& body,
                                        ReplyContext& ctx);
  // The head in head_ and `body` (the reply's text or a shared one in memory), framed as `mode`.
  boost::asio::awaitable<bool> sendBody(std::string_view body, BodyMode mode);
  // The head in head_ and the pieces of `body`.
  boost::asio::awaitable<bool> sendPieces(const FileBody& body);
  // Starts the clock of a transfer of `bytes` in all.
  void begin(uint64_t bytes);
  // Arms the deadline for a wait on the socket, from the progress made so far.
  void armWait();

  boost::asio::ip::tcp::socket& sock_;
  Deadline& deadline_;
  std::chrono::seconds timeout_;
  Deadline::Clock::time_point start_{};
  uint64_t total_ = 0;
  bool inReply_ = false;  // within sendReply: its parts share one clock
  std::string head_;      // the reply's head, and a short body behind it
};

}  // namespace quippa::http
