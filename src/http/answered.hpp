// What the server tells its owner of each request it answered, for an access log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/request.hpp"

namespace quippa::http {

// One answered request: the handler's replies, OPTIONS "*" and the server's own refusals alike.
// The views are valid only during the call.
struct Answered {
  std::string_view requestLine;  // the request line as it came, without its line end; may be empty
  const Headers* headers = nullptr;  // the fields parsed so far (none for a head never parsed)
  std::string_view remoteAddr;       // the peer, as Request::remoteAddr
  unsigned status = 0;
  uint64_t bodyBytes = 0;              // the body's bytes sent: 0 for none, or when the send failed
  std::string_view logId;              // the reply's Reply::logId
  uint8_t routeLabel = kNoRouteLabel;  // the label of the route that answered (Request::routeLabel)
  size_t loop = 0;                     // the connection's loop, as Request::loop
  std::chrono::steady_clock::duration elapsed{};  // from the head's arrival to the reply sent
  // From the handler's start (for the server's own answers, from its decision to answer) to the
  // reply's last byte handed to the kernel.
  std::chrono::steady_clock::duration served{};
  std::chrono::system_clock::time_point when;  // when the reply was sent
};

// Called on the connection's loop after each answer; it must not wait.
using AnsweredHook = std::function<void(const Answered&)>;

}  // namespace quippa::http
