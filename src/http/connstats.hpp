// The connection counters of the server, kept per event loop.
#pragma once

#include <array>
#include <cstddef>

#include "base/perloop.hpp"

namespace quippa::http {

// Why the server closed a connection on its own.
enum class CloseReason : uint8_t { headerTimeout, idleTimeout, bodyTimeout, sendTimeout, shed };
inline constexpr size_t kCloseReasons = 5;

// One loop's connections: opened and closed (the difference is open), and those the server closed
// for a reason of its own.
struct LoopConnStats {
  Counter opened;
  Counter closed;
  std::array<Counter, kCloseReasons> closedBy;

  void count(CloseReason r) { closedBy[static_cast<size_t>(r)].add(); }
};

using ConnStats = PerLoop<LoopConnStats>;

}  // namespace quippa::http
