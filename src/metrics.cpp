/*
 * Renders the server's counters as one page in the Prometheus text format. renderMetrics passes a
 * single string through the section writers, and each of them appends a family header and then
 * that family's samples. Service and connection counters are kept per loop and summed while the
 * page is written, so figures read at different moments may disagree slightly. Labels are found by
 * the same index as their counters, so a label table and its counter array must keep the same
 * order.
 */
#include "metrics.hpp"

#include <fmt/format.h>

#include "accesslog.hpp"
#include "base/log.hpp"
#include "base/procstats.hpp"
#include "version.hpp"

namespace quippa {

namespace {

// Must be called once per metric name, ahead of its samples. The help text is written as it
// stands, so it must hold no line break or backslash, which the format wants escaped.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// For whole numbers without labels; labelled or fractional samples are formatted where they are
// needed.
void sample(std::string& out, std::string_view name, uint64_t value) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// The stores: pastes stored, submissions whose paste could not be stored and their errors.
void renderStores(std::string& out, const PerLoop<LoopCounters>& s) {
  family(out, "quippa_pastes_stored_total", "counter", "Pastes stored.");
  // The lambda names its return type as a reference on purpose: a deduced one would return the
  // counter by value, a copy instead of the loop's own.
  sample(out, "quippa_pastes_stored_total",
         s.sum([](const LoopCounters& c) -> const Counter& { return c.pastesStored; }));
  family(out, "quippa_store_failures_total", "counter",
         "Submissions whose paste could not be stored.");
  sample(out, "quippa_store_failures_total",
         s.sum([](const LoopCounters& c) -> const Counter& { return c.storeFailures; }));
  family(
      out, "quippa_store_errors_total", "counter",
      "Submissions whose paste could not be stored, by the error of the first name that failed.");
  // A reason that has not occurred still gets its line, at 0. The doubled braces in the format
  // string come out as single ones around the label.
  for (size_t r = 0; r < kStoreErrorReasons; ++r) {
    uint64_t n = s.sum([r](const LoopCounters& c) -> const Counter& { return c.storeErrors[r]; });
    fmt::format_to(std::back_inserter(out), "quippa_store_errors_total{{reason=\"{}\"}} {}\n",
                   kStoreErrorLabels[r], n);
  }
}

// The answers of the paste views, every view with every status.
void renderViews(std::string& out, const PerLoop<LoopCounters>& s) {
  family(out, "quippa_views_total", "counter", "Answers of the paste views, by view and status.");
  // The first index of views is the view and the second the status; kViewNames follows the one and
  // kViewStatusCodes the other.
  for (size_t v = 0; v < kViews; ++v) {
    for (size_t i = 0; i < kViewStatuses; ++i) {
      uint64_t n = s.sum([v, i](const LoopCounters& c) -> const Counter& { return c.views[v][i]; });
      // Every status a view answers is written from the first scrape, so that the first of each is
      // an increase from 0.
      fmt::format_to(std::back_inserter(out),
                     "quippa_views_total{{view=\"{}\",status=\"{}\"}} {}\n", kViewNames[v],
                     kViewStatusCodes[i], n);
    }
  }
}

// What became of the submissions.
void renderSubmissions(std::string& out, const PerLoop<LoopCounters>& s) {
  family(out, "quippa_submissions_total", "counter", "Submissions, by what became of them.");
  for (size_t o = 0; o < kSubmissionOutcomes; ++o) {
    uint64_t n = s.sum([o](const LoopCounters& c) -> const Counter& { return c.submissions[o]; });
    fmt::format_to(std::back_inserter(out), "quippa_submissions_total{{outcome=\"{}\"}} {}\n",
                   kSubmissionOutcomeLabels[o], n);
  }
}

// Every route's answers: the histogram of their durations and the body bytes they sent.
void renderRoutes(std::string& out, const PerLoop<LoopCounters>& s) {
  // One header covers the _bucket, _sum and _count series written below, which together make up
  // the histogram.
  family(out, "quippa_request_duration_seconds", "histogram",
         "Time from the handler's start to the reply's last byte handed to the kernel, by route.");
  for (size_t r = 0; r < kRoutes; ++r) {
    // Prometheus buckets are cumulative while durations counts each bucket apart, so a running
    // total is kept and restarted for each route. Stored counts of 3, 2 and 1 are written as 3, 5
    // and 6.
    uint64_t below = 0;
    // The bound is inclusive because durations has one slot more than there are labels: the last
    // one takes what exceeds every limit and is written as +Inf.
    for (size_t b = 0; b <= kDurationBuckets; ++b) {
      below += s.sum(
          [r, b](const LoopCounters& l) -> const Counter& { return l.routes[r].durations[b]; });
      std::string_view le = b < kDurationBuckets ? kDurationBucketLabels[b] : "+Inf";
      fmt::format_to(std::back_inserter(out),
                     "quippa_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n",
                     kRouteLabels[r], le, below);
    }
    uint64_t nanos =
        s.sum([r](const LoopCounters& l) -> const Counter& { return l.routes[r].nanos; });
    // Whole and fractional seconds are split with integer arithmetic, so no digit is lost to
    // rounding. The zero padding matters: 1050000000 ns gives 1 and 50000000, written as
    // 1.050000000, where an unpadded fraction would read as 1.5.
    fmt::format_to(std::back_inserter(out),
                   "quippa_request_duration_seconds_sum{{route=\"{}\"}} {}.{:09d}\n",
                   kRouteLabels[r], nanos / 1000000000, nanos % 1000000000);
    // The count is the +Inf bucket's, read once.
    fmt::format_to(std::back_inserter(out),
                   "quippa_request_duration_seconds_count{{route=\"{}\"}} {}\n", kRouteLabels[r],
                   below);
  }
  family(out, "quippa_response_bytes_total", "counter",
         "Body bytes sent (coded bytes where coded), by route.");
  // A second pass over the routes, because the format wants all lines of a family together; merged
  // into the loop above, they would interleave with the histogram's.
  for (size_t r = 0; r < kRoutes; ++r) {
    uint64_t n = s.sum([r](const LoopCounters& l) -> const Counter& { return l.routes[r].bytes; });
    fmt::format_to(std::back_inserter(out), "quippa_response_bytes_total{{route=\"{}\"}} {}\n",
                   kRouteLabels[r], n);
  }
}

// The connections open, and those the server closed on its own.
void renderConnections(std::string& out, const http::ConnStats& c) {
  // Open connections are derived, not stored: 10 opened and 7 closed give 3. Since opened is read
  // first, a connection that comes and goes between the two reads shows up in closed alone. The
  // difference is unsigned and would wrap to a huge number if it fell below zero.
  uint64_t opened = c.sum([](const http::LoopConnStats& l) -> const Counter& { return l.opened; });
  uint64_t closed = c.sum([](const http::LoopConnStats& l) -> const Counter& { return l.closed; });
  family(out, "quippa_connections_open", "gauge", "Client connections open.");
  // Read apart, the two counts may cross by a connection or two: never below zero.
  sample(out, "quippa_connections_open", opened > closed ? opened - closed : 0);
  family(out, "quippa_connections_closed_total", "counter",
         "Connections the server closed on its own, by reason.");
  for (size_t r = 0; r < http::kCloseReasons; ++r) {
    uint64_t n =
        c.sum([r](const http::LoopConnStats& l) -> const Counter& { return l.closedBy[r]; });
    fmt::format_to(std::back_inserter(out), "quippa_connections_closed_total{{reason=\"{}\"}} {}\n",
                   http::kCloseReasonLabels[r], n);
  }
}

// The view cache's hits, misses and the bytes it holds (`cacheBytes`).
void renderCache(std::string& out, const PerLoop<LoopCounters>& s, uint64_t cacheBytes) {
  family(out, "quippa_view_cache_hits_total", "counter",
         "Views answered with a page the view cache kept.");
  sample(out, "quippa_view_cache_hits_total",
         s.sum([](const LoopCounters& l) -> const Counter& { return l.cacheHits; }));
  family(out, "quippa_view_cache_misses_total", "counter",
         "Views of a page the view cache did not hold.");
  sample(out, "quippa_view_cache_misses_total",
         s.sum([](const LoopCounters& l) -> const Counter& { return l.cacheMisses; }));
  family(out, "quippa_view_cache_bytes", "gauge",
         "Bytes the view cache holds, counted against cache_size.");
  // Unlike the hits and misses, this is no per-loop sum: the caller supplies the figure.
  sample(out, "quippa_view_cache_bytes", cacheBytes);
}

// The process's own figures, as the standard process collector names them.
void renderProcess(std::string& out) {
  // Read once, so all the figures below come from the same call.
  const ProcStats p = readProcStats();
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  // Formatted here because sample takes whole numbers only; a start at 1700000000.25 keeps its
  // fraction.
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.2f}\n",
                 p.startTimeSeconds);
  family(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {:.6f}\n", p.cpuSeconds);
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", p.residentBytes);
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", p.virtualBytes);
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", p.openFds);
  family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", p.maxFds);
}

}  // namespace

std::string renderMetrics(const Metrics& m, uint64_t cacheBytes) {
  std::string out;
  // Only a starting capacity that spares reallocations; a longer page still grows the string.
  out.reserve(16384);
  renderStores(out, m.service);
  renderViews(out, m.service);
  renderSubmissions(out, m.service);
  renderRoutes(out, m.service);
  renderConnections(out, m.conns);
  renderCache(out, m.service, cacheBytes);
  family(out, "quippa_log_records_lost_total", "counter", "Log records that could not be written.");
  sample(out, "quippa_log_records_lost_total", log::recordsLost());
  family(out, "quippa_access_log_lines_lost_total", "counter",
         "Access log lines that could not be written.");
  // The pointer is null when no access log is configured; the family is still written then, with
  // 0.
  sample(out, "quippa_access_log_lines_lost_total", m.accessLog ? m.accessLog->lost() : 0);
  renderProcess(out);
  family(out, "quippa_build_info", "gauge", "The running version; always 1.");
  // The value carries nothing: the version is in the label, where queries can join on it.
  fmt::format_to(std::back_inserter(out), "quippa_build_info{{version=\"{}\"}} 1\n", kVersion);
  return out;
}

}  // namespace quippa
