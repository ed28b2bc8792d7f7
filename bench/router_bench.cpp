// Cost of routing one request: the clean-path check and the route match, and the whole routing
// decision (dispatch) including the router's own reply. "allocs" counts heap allocations per
// request; it must stay 0 for a clean path that matches.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "allocations.hpp"

#include "config.hpp"
#include "http/router.hpp"
#include "http/url.hpp"
#include "metrics.hpp"
#include "routes.hpp"

namespace {

using quippa::http::Reply;
using quippa::http::Request;
using quippa::http::Router;

// The server's own route table, with static files below "/static/".
const Router& table() {
  static const Router r = [] {
    quippa::pConf.staticDir = "static";
    static quippa::Metrics counters(1);
    return quippa::buildRoutes(counters);
  }();
  return r;
}

const char* const paths[] = {
    "/0123456789abcdef",       // a paste
    "/static/css/site.css",    // a static file
    "/0123456789abcdef/",      // strict-slash redirect
    "/a/../0123456789abcdef",  // clean-path redirect
};

void report(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// Clean check (cleaning when needed) and match.
void BM_CleanMatch(benchmark::State& state) {
  const Router& router = table();
  std::string path = paths[state.range(0)];
  long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.data());
    if (quippa::http::isCleanPath(path)) {
      benchmark::DoNotOptimize(router.match("GET", path));
    } else {
      benchmark::DoNotOptimize(quippa::http::cleanPath(path));
    }
  }
  report(state, before);
}
BENCHMARK(BM_CleanMatch)->DenseRange(0, 3);

// The routing decision for a request, the redirect replies built in full.
void BM_Dispatch(benchmark::State& state) {
  const Router& router = table();
  Request req;
  req.method = "GET";
  req.path = paths[state.range(0)];
  long before = allocations.load();
  for (auto _ : state) {
    Reply out;
    benchmark::DoNotOptimize(router.dispatch(req, out));
    benchmark::DoNotOptimize(out);
  }
  report(state, before);
}
BENCHMARK(BM_Dispatch)->DenseRange(0, 3);

// Anchor: copying a short path into a string, as reading any request does.
void BM_PathCopy(benchmark::State& state) {
  std::string src = "/0123456789abcdef/raw/and/some/more";
  long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    std::string copy = src;
    benchmark::DoNotOptimize(copy.data());
  }
  report(state, before);
}
BENCHMARK(BM_PathCopy);

}  // namespace

BENCHMARK_MAIN();
