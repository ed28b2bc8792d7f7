// The service's counters, kept per event loop and summed into the text a scrape of /-/metrics
// reads.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/perloop.hpp"
#include "http/connstats.hpp"
#include "http/request.hpp"

namespace quippa {

// The three views of a paste.
enum class ViewKind : uint8_t { page, raw, text };

// The reasons a failed store is counted by: the errno of its first candidate that could not be
// created, one of these or "other". The one list of them.
#define QUIPPA_STORE_ERRNOS(X) X(ENOSPC) X(EROFS) X(EACCES) X(EDQUOT) X(EIO) X(ENOENT)

#define QUIPPA_ERRNO_VALUE(e) e,
#define QUIPPA_ERRNO_LABEL(e) #e,
inline constexpr int kStoreErrnos[] = {QUIPPA_STORE_ERRNOS(QUIPPA_ERRNO_VALUE)};
// The labels, by reason: those of kStoreErrnos, then "other".
inline constexpr std::string_view kStoreErrorLabels[] = {QUIPPA_STORE_ERRNOS(QUIPPA_ERRNO_LABEL) "other"};
#undef QUIPPA_ERRNO_VALUE
#undef QUIPPA_ERRNO_LABEL
inline constexpr size_t kStoreErrorReasons = std::size(kStoreErrorLabels);

// The reason errno `code` is counted by: its place in kStoreErrnos, or that of "other".
constexpr size_t storeErrorReason(int code) {
  for (size_t i = 0; i < std::size(kStoreErrnos); ++i) {
    if (kStoreErrnos[i] == code) return i;
  }
  return kStoreErrorReasons - 1;
}

// One loop's counters of the paste service.
struct LoopCounters {
  static constexpr unsigned kFirstStatus = 100, kStatuses = 500;  // statuses 100 to 599

  Counter pastesStored;
  Counter storeFailures;
  Counter submissionsRateLimited;  // posts refused over their client's post_rate
  std::array<Counter, kStoreErrorReasons> storeErrors;  // by storeErrorReason, one per failure
  Counter cacheHits;
  Counter cacheMisses;
  std::array<std::array<Counter, kStatuses>, 3> views;  // by ViewKind, then status - 100

  // Counts one answer of `kind` with `status` (one outside 100-599 counts as 500).
  void countView(ViewKind kind, unsigned status) {
    if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
    views[static_cast<size_t>(kind)][status - kFirstStatus].add();
  }

  // Counts one failed store, whose first failed candidate gave errno `code`.
  void countStoreFailure(int code) {
    storeFailures.add();
    storeErrors[storeErrorReason(code)].add();
  }
};

// Every counter of the process: the connections' (which the server fills) and the service's.
struct Metrics {
  explicit Metrics(size_t loops) : conns(loops), service(loops) {}

  http::ConnStats conns;
  PerLoop<LoopCounters> service;

  // The counters of the loop serving `req`.
  LoopCounters& of(const http::Request& req) { return service.at(req.loop); }
};

// The Prometheus text exposition (version 0.0.4) of `m`, with the bytes the view cache holds
// (`cacheBytes`) and the log's lost records.
std::string renderMetrics(const Metrics& m, uint64_t cacheBytes);

}  // namespace quippa
