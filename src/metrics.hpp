// The service's counters, kept per event loop and summed into the text a scrape of /-/metrics
// reads.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "base/perloop.hpp"
#include "http/connstats.hpp"
#include "http/request.hpp"

namespace quippa {

// The three views of a paste.
enum class ViewKind : uint8_t { page, raw, text };

// One loop's counters of the paste service.
struct LoopCounters {
  static constexpr unsigned kFirstStatus = 100, kStatuses = 500;  // statuses 100 to 599

  Counter pastesStored;
  Counter storeFailures;
  Counter cacheHits;
  Counter cacheMisses;
  std::array<std::array<Counter, kStatuses>, 3> views;  // by ViewKind, then status - 100

  // Counts one answer of `kind` with `status` (one outside 100-599 counts as 500).
  void countView(ViewKind kind, unsigned status) {
    if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
    views[static_cast<size_t>(kind)][status - kFirstStatus].add();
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
