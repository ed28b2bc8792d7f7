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
#include "views/view.hpp"

namespace quippa {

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

// What became of a submission, each counted once: stored; answered with the front page (no form in
// the body); rejected (a body too long to read, or no thread to store it on); not stored for an
// error of the store (these are quippa_store_failures_total); over the post rate limit; cut off
// or abandoned by the client mid-way.
enum class SubmissionOutcome : uint8_t { stored, frontPage, rejected, storeFailed, rateLimited, cut };
inline constexpr std::string_view kSubmissionOutcomeLabels[] = {"stored",       "front_page",   "rejected",
                                                                "store_failed", "rate_limited", "cut"};
inline constexpr size_t kSubmissionOutcomes = std::size(kSubmissionOutcomeLabels);

// One loop's counters of the paste service.
struct LoopCounters {
  Counter pastesStored;
  Counter storeFailures;
  std::array<Counter, kStoreErrorReasons> storeErrors;  // by storeErrorReason, one per failure
  Counter cacheHits;
  Counter cacheMisses;
  std::array<std::array<Counter, kViewStatuses>, kViews> views;  // by View, then ViewStatus
  std::array<Counter, kSubmissionOutcomes> submissions;  // by SubmissionOutcome

  // Counts one submission's outcome; storeFailed goes through countStoreFailure.
  void countSubmission(SubmissionOutcome outcome) { submissions[static_cast<size_t>(outcome)].add(); }

  // Counts one answer of `view` with `status`.
  void countView(View view, ViewStatus status) { views[indexOf(view)][indexOf(status)].add(); }

  // Counts one failed store, whose first failed candidate gave errno `code`.
  void countStoreFailure(int code) {
    storeFailures.add();
    countSubmission(SubmissionOutcome::storeFailed);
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
