// The service's counters, kept per event loop and summed into the text a scrape of /-/metrics
// reads.
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/perloop.hpp"
#include "http/answered.hpp"
#include "http/connstats.hpp"
#include "http/request.hpp"
#include "views/view.hpp"

namespace quippa {

// The reasons a failed store is counted by: the errno of its first candidate that could not be
// created, one of these or "other". The one list of them.
#define QUIPPA_STORE_ERRNOS(X) X(ENOSPC) X(EROFS) X(EACCES) X(EDQUOT) X(EIO) X(ENOENT)

#define QUIPPA_ERRNO_VALUE(e) e,
#define QUIPPA_ERRNO_LABEL(e) #e,
inline constexpr int kStoreErrnos[] = {QUIPPA_STORE_ERRNOS(QUIPPA_ERRNO_VALUE)};
// The labels, by reason: those of kStoreErrnos, then "other".
inline constexpr std::string_view kStoreErrorLabels[] = {
    QUIPPA_STORE_ERRNOS(QUIPPA_ERRNO_LABEL) "other"};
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

// What became of a submission, each counted once: stored; answered with the front page (no form in
// the body); rejected (a body too long to read, or no thread to store it on); not stored for an
// error of the store (these are quippa_store_failures_total); over the post rate limit; cut off
// or abandoned by the client mid-way.
enum class SubmissionOutcome : uint8_t {
  stored,
  frontPage,
  rejected,
  storeFailed,
  rateLimited,
  cut
};
inline constexpr std::string_view kSubmissionOutcomeLabels[] = {
    "stored", "front_page", "rejected", "store_failed", "rate_limited", "cut"};
inline constexpr size_t kSubmissionOutcomes = std::size(kSubmissionOutcomeLabels);

// The routes requests are counted by, as the metrics label them: the three views of a paste and its
// JSON, a submission, the front page, the static files, and everything else (the health check, the
// metrics, the router's and the server's own answers). One list, which makes the enum, its count
// and the labels.
#define QUIPPA_ROUTES(X) \
  X(page, "page")        \
  X(raw, "raw")          \
  X(text, "text")        \
  X(json, "json")        \
  X(post, "post")        \
  X(front, "front")      \
  X(files, "static")     \
  X(other, "other")

enum class Route : uint8_t {
#define QUIPPA_ROUTE_ENUMERATOR(name, label) name,
  QUIPPA_ROUTES(QUIPPA_ROUTE_ENUMERATOR)
#undef QUIPPA_ROUTE_ENUMERATOR
};

inline constexpr std::string_view kRouteLabels[] = {
#define QUIPPA_ROUTE_LABEL(name, label) label,
    QUIPPA_ROUTES(QUIPPA_ROUTE_LABEL)
#undef QUIPPA_ROUTE_LABEL
};
inline constexpr size_t kRoutes = std::size(kRouteLabels);
static_assert(kRoutes < http::kNoRouteLabel);

// The label a route of the table hands the HTTP layer (Request::routeLabel), and the route a label
// it gives back names: `other` for none.
constexpr uint8_t labelOf(Route r) { return static_cast<uint8_t>(r); }
constexpr Route routeOf(uint8_t label) {
  return label < kRoutes ? static_cast<Route>(label) : Route::other;
}

// The upper bounds of the request duration histogram's buckets, in seconds: one list, which makes
// the bounds and their labels.
// clang-format off
#define QUIPPA_DURATION_BUCKETS(X) \
  X(0.0001) X(0.00025) X(0.0005) X(0.001) X(0.0025) X(0.005) X(0.01) X(0.025) X(0.05) X(0.1) \
  X(0.25) X(0.5) X(1) X(2.5) X(5) X(10)
// clang-format on

inline constexpr std::string_view kDurationBucketLabels[] = {
#define QUIPPA_DURATION_LABEL(le) #le,
    QUIPPA_DURATION_BUCKETS(QUIPPA_DURATION_LABEL)
#undef QUIPPA_DURATION_LABEL
};
inline constexpr int64_t kDurationBucketNanos[] = {
#define QUIPPA_DURATION_NANOS(le) static_cast<int64_t>(le * 1e9 + 0.5),
    QUIPPA_DURATION_BUCKETS(QUIPPA_DURATION_NANOS)
#undef QUIPPA_DURATION_NANOS
};
inline constexpr size_t kDurationBuckets = std::size(kDurationBucketNanos);

// The bucket a request that took `nanos` is counted in: the first whose bound it does not pass, or
// kDurationBuckets (+Inf) beyond them all. Without branches: the bounds passed, counted.
constexpr size_t durationBucket(int64_t nanos) {
  size_t passed = 0;
  for (int64_t bound : kDurationBucketNanos) passed += nanos > bound;
  return passed;
}

// One loop's answers of one route: how long each took, each in one bucket (a scrape adds them up to
// the histogram's cumulative ones), their total time and the body bytes they sent.
struct RouteCounters {
  std::array<Counter, kDurationBuckets + 1> durations;
  Counter nanos;
  Counter bytes;

  void count(std::chrono::nanoseconds took, uint64_t bodyBytes) {
    int64_t n = took.count() > 0 ? took.count() : 0;
    durations[durationBucket(n)].add();
    nanos.add(static_cast<uint64_t>(n));
    bytes.add(bodyBytes);
  }
};

// One loop's counters of the paste service.
struct LoopCounters {
  Counter pastesStored;
  Counter storeFailures;
  std::array<Counter, kStoreErrorReasons> storeErrors;  // by storeErrorReason, one per failure
  Counter cacheHits;
  Counter cacheMisses;
  std::array<std::array<Counter, kViewStatuses>, kViews> views;  // by View, then ViewStatus
  std::array<Counter, kSubmissionOutcomes> submissions;          // by SubmissionOutcome
  std::array<RouteCounters, kRoutes> routes;                     // every answer, by Route

  // Counts one submission's outcome; storeFailed goes through countStoreFailure.
  void countSubmission(SubmissionOutcome outcome) {
    submissions[static_cast<size_t>(outcome)].add();
  }

  // Counts one answer of `view` with `status`.
  void countView(View view, ViewStatus status) { views[indexOf(view)][indexOf(status)].add(); }

  // Counts one failed store, whose first failed candidate gave errno `code`.
  void countStoreFailure(int code) {
    storeFailures.add();
    countSubmission(SubmissionOutcome::storeFailed);
    storeErrors[storeErrorReason(code)].add();
  }
};

class AccessLog;

// Every counter of the process: the connections' (which the server fills) and the service's.
struct Metrics {
  explicit Metrics(size_t loops) : conns(loops), service(loops) {}

  http::ConnStats conns;
  PerLoop<LoopCounters> service;
  const AccessLog* accessLog = nullptr;  // its lost lines are shown; null: none lost

  // The counters of the loop serving `req`.
  LoopCounters& of(const http::Request& req) { return service.at(req.loop); }

  // Counts an answer the server told of (ServerOptions::onAnswered), on the loop that sent it.
  void countAnswer(const http::Answered& a) {
    service.at(a.loop).routes[static_cast<size_t>(routeOf(a.routeLabel))].count(
        std::chrono::duration_cast<std::chrono::nanoseconds>(a.served), a.bodyBytes);
  }
};

// The Prometheus text exposition (version 0.0.4) of `m`, with the bytes the view cache holds
// (`cacheBytes`), the log's lost records and the access log's lost lines.
std::string renderMetrics(const Metrics& m, uint64_t cacheBytes);

}  // namespace quippa
