// The service's counters, kept per event loop and summed into the text a scrape of /-/metrics
// reads.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "base/perloop.hpp"
#include "http/connstats.hpp"
#include "http/request.hpp"
#include "views/view.hpp"

namespace quippa {

// One loop's counters of the paste service.
struct LoopCounters {
  Counter pastesStored;
  Counter storeFailures;
  Counter cacheHits;
  Counter cacheMisses;
  std::array<std::array<Counter, kViewStatuses>, kViews> views;  // by View, then ViewStatus

  // Counts one answer of `view` with `status`.
  void countView(View view, ViewStatus status) { views[indexOf(view)][indexOf(status)].add(); }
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
