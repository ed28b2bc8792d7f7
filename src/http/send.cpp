/*
 * Writes HTTP output from coroutines, trying the system call first and waiting for the socket only
 * when the kernel reports that it is full. sendReply has writeHead build the head in head_ and
 * pick a BodyMode, notes size and start time with begin, then hands the body to sendBody,
 * sendPieces or sendHeld. Those end in send or sendFile, which loop until their bytes are gone and
 * call armWait before each wait. inReply_ tells these two whether they are parts of a reply
 * sharing one clock or transfers of their own.
 */
#include "http/send.hpp"

#include "http/coro.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <boost/asio/use_awaitable.hpp>

namespace quippa::http {

namespace {

constexpr size_t kHeadRoom = 512;  // what a reply's head usually takes
constexpr uint64_t kMaxLinger =
    4u << 20;  // bytes drained while closing, so the reply is not reset away

// The framing that ends a chunked body after its one data chunk; behind a held body (see
// heldTail) it is in the file already.
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

// Appends the line that opens a chunk of `size` bytes.
void appendChunkSize(std::string& out, size_t size) {
  // Room for the 16 hex digits of a 64-bit size, CRLF and the final NUL, 19 bytes in all. A size
  // of 26 gives "1a" and CRLF.
  char line[24];
  int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  out.append(line, static_cast<size_t>(n));
}

}  // namespace

void Sender::begin(uint64_t bytes) {
  start_ = Deadline::Clock::now();
  total_ = bytes;
}

// The earlier of two limits wins. The first is counted from now, so it moves on with each new
// wait; the second is counted from start_, so a client that takes a few bytes at a time cannot
// stretch the transfer forever. A time-out of zero arms nothing.
void Sender::armWait() {
  if (timeout_.count() == 0) return;
  auto now = Deadline::Clock::now();
  auto at = std::min(now + timeout_, start_ + transferAllowance(timeout_, total_));
  deadline_.armAt(at, Interrupt::abort);
}

net::awaitable<bool> Sender::sendReply(const Reply& rep, ReplyContext& ctx) {
  const auto* sharedPtr = std::get_if<std::shared_ptr<const SharedBody>>(&rep.body);
  const SharedBody* shared = sharedPtr ? sharedPtr->get() : nullptr;
  const FileBody* file = std::get_if<FileBody>(&rep.body);
  head_.clear();
  inReply_ = true;
  bool ok = false;
  if (shared && !shared->data) {
    ok = co_await sendHeld(rep, *shared, ctx);
  } else {
    std::string_view body =
        shared ? std::string_view(shared->data, shared->size) : std::string_view(rep.text());
    head_.reserve(kHeadRoom + (body.size() <= kMaxLengthBody ? body.size() : 0));
    BodyMode mode = writeHead(head_, rep, ctx);
    begin(head_.size() + body.size() + (file ? file->length() : 0));
    // Relies on writeHead answering `pieces` only for a reply that holds a FileBody; `file` is
    // null otherwise.
    ok = mode == BodyMode::pieces ? co_await sendPieces(*file) : co_await sendBody(body, mode);
  }
  inReply_ = false;
  // No limit runs between replies: the connection's next step sets its own.
  if (ok) deadline_.disarm();
  co_return ok;
}

net::awaitable<bool> Sender::sendBody(std::string_view body, BodyMode mode) {
  switch (mode) {
    case BodyMode::none:
    case BodyMode::pieces: co_return co_await send(head_);
    case BodyMode::text:
    case BodyMode::untilClose:
      // A short body is copied behind the head and leaves as one buffer, for which sendReply
      // reserved the room; a longer one stays where it is and is gathered by the iovec.
      if (body.size() <= kMaxLengthBody) {
        head_.append(body);
        co_return co_await send(head_);
      } else {
        iovec v[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
        co_return co_await send(v, 2);
      }
    case BodyMode::chunked: {
      appendChunkSize(head_, body.size());
      iovec v[3] = {{head_.data(), head_.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(kLastChunk.data()), kLastChunk.size()}};
      co_return co_await send(v, 3);
    }
  }
  co_return false;
}

net::awaitable<bool> Sender::sendPieces(const FileBody& body) {
  // Without pieces nothing follows the head, so it must not be marked MSG_MORE, or the kernel
  // would sit on it for a while.
  if (!co_await send(head_, !body.pieces.empty())) co_return false;
  for (size_t i = 0; i < body.pieces.size(); ++i) {
    const BodyPiece& p = body.pieces[i];
    // A negative offset marks a piece of literal text; the others are ranges of the file.
    bool ok = p.offset < 0 ? co_await send(p.text, i + 1 < body.pieces.size())
                           : co_await sendFile(body.file.get(), p.offset, p.length);
    if (!ok) co_return false;
  }
  co_return true;
}

// The head goes out held back for the body (MSG_MORE), then the body by one sendfile: a chunked
// body with the last chunk that its keeper stored behind it (heldTail).
net::awaitable<bool> Sender::sendHeld(const Reply& rep, const SharedBody& body, ReplyContext& ctx) {
  head_.reserve(kHeadRoom);
  BodyMode mode = writeHead(head_, rep, ctx);
  uint64_t length = body.size;
  if (mode == BodyMode::chunked) {
    // The size line counts the body alone, while `length` also covers the 7 bytes of kLastChunk
    // stored behind it, so one sendfile ends the chunked framing too.
    appendChunkSize(head_, body.size);
    length += kLastChunk.size();
  }
  begin(head_.size() + length);
  if (mode == BodyMode::none || mode == BodyMode::pieces) co_return co_await send(head_);
  if (!co_await send(head_, true)) co_return false;
  co_return co_await sendFile(body.fd, body.offset, length);
}

std::string_view heldTail() { return kLastChunk; }

// Uses up the caller's array: entries are advanced in place, so `iov` cannot be reused afterwards,
// and both it and the buffers must outlive the waits.
net::awaitable<bool> Sender::send(iovec* iov, int count, bool more) {
  if (!inReply_) {
    uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += iov[i].iov_len;
    begin(bytes);
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      armWait();
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, tok);
      if (ec) co_return false;
      continue;
    }
    size_t left = static_cast<size_t>(n);
    // Steps over what the kernel took. With entries of 100 and 50 bytes and n = 120, the first is
    // dropped and the second moves on by 20, leaving 30. Empty entries are dropped here too.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  // Within a reply the deadline is left to sendReply, which disarms it after the last part.
  if (!inReply_) deadline_.disarm();
  co_return true;
}

net::awaitable<bool> Sender::send(std::string_view s, bool more) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  co_return co_await send(&v, 1, more);
}

net::awaitable<bool> Sender::sendFile(int file, int64_t offset, uint64_t length) {
  if (!inReply_) begin(length);
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    size_t chunk = length < (1u << 30) ? static_cast<size_t>(length) : (1u << 30);
    // sendfile advances `off` itself and leaves the descriptor's own file position alone.
    ssize_t n = ::sendfile(sock_.native_handle(), file, &off, chunk);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    // The file ended before the promised length, which can no longer be met.
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    armWait();
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, tok);
    if (ec) co_return false;
  }
  if (!inReply_) deadline_.disarm();
  co_return true;
}

net::awaitable<void> Sender::closeGently(std::chrono::seconds linger) {
  ::shutdown(sock_.native_handle(), SHUT_WR);
  deadline_.armAt(Deadline::Clock::now() + linger, Interrupt::all);
  // On the heap, so the coroutine frame does not carry 16 KiB.
  std::unique_ptr<char[]> sink(new char[16384]);
  uint64_t total = 0;
  while (total < kMaxLinger) {
    auto [ec, n] = co_await sock_.async_read_some(net::buffer(sink.get(), 16384), tok);
    if (ec || n == 0) break;
    total += n;
  }
}

}  // namespace quippa::http
