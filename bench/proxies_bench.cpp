// Cost of naming the client behind trusted proxies: a request head read and its client chosen,
// with a long X-Forwarded-For against the same bytes under another name (the anchor: what the head
// costs anyway). "allocs" counts heap allocations per choice of the client; the walk itself makes
// none, only the address it returns may.
//   commas:  1 M commas, as an attacker behind a trusted proxy may send
//   trusted: "10.0.0.1," over and over, all trusted, so the walk reads every entry to the leftmost
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "allocations.hpp"

#include "http/head.hpp"
#include "http/proxies.hpp"
#include "http/request.hpp"

namespace {

using namespace quippa::http;

const ProxyList& trusted() {
  static const ProxyList l = ProxyList::parse("127.0.0.1,::1,10.0.0.0/8").value;
  return l;
}

// A head whose field `name` holds `value`.
std::string headWith(const std::string& name, const std::string& value) {
  return "GET / HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\n\r\n";
}

std::string valueOf(int kind) {
  if (kind == 0) return std::string(1 << 20, ',');
  std::string v;
  while (v.size() + 9 <= (1u << 20)) v += "10.0.0.1,";
  v += "10.0.0.1";
  return v;
}

// The head parsed and the client chosen: what the server does for every request from a proxy.
void run(benchmark::State& state, const std::string& field) {
  const std::string head = headWith(field, valueOf(static_cast<int>(state.range(0))));
  long allocs = 0;
  for (auto _ : state) {
    Request req;
    RequestParser parser(req);
    boost::system::error_code ec;
    parser.feed(head.data(), head.size(), ec);
    if (ec || !parser.is_header_done()) state.SkipWithError("head not parsed");
    long before = allocations.load(std::memory_order_relaxed);
    std::string client = clientAddress(trusted(), "127.0.0.1:5000", req.headers);
    allocs += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(client);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(head.size()));
}

void BM_HeadForwardedFor(benchmark::State& state) { run(state, "X-Forwarded-For"); }
void BM_HeadOtherField(benchmark::State& state) { run(state, "X-Padding"); }

}  // namespace

BENCHMARK(BM_HeadForwardedFor)->ArgName("trusted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadOtherField)->ArgName("trusted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
