// The connection counters of the server, kept per event loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/perloop.hpp"

namespace quippa::http {

// Why the server closed a connection on its own, each with its label in the metrics: one list,
// which makes the enum, its count and the labels.
#define QUIPPA_CLOSE_REASONS(X)      \
  X(headerTimeout, "header_timeout") \
  X(idleTimeout, "idle_timeout")     \
  X(bodyTimeout, "body_timeout")     \
  X(sendTimeout, "send_timeout")     \
  X(shed, "shed")

enum class CloseReason : uint8_t {
#define QUIPPA_CLOSE_REASON_ENUMERATOR(name, label) name,
  QUIPPA_CLOSE_REASONS(QUIPPA_CLOSE_REASON_ENUMERATOR)
#undef QUIPPA_CLOSE_REASON_ENUMERATOR
};

inline constexpr std::string_view kCloseReasonLabels[] = {
#define QUIPPA_CLOSE_REASON_LABEL(name, label) label,
    QUIPPA_CLOSE_REASONS(QUIPPA_CLOSE_REASON_LABEL)
#undef QUIPPA_CLOSE_REASON_LABEL
};
inline constexpr size_t kCloseReasons = std::size(kCloseReasonLabels);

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
