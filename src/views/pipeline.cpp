#include "views/pipeline.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "metrics.hpp"
#include "views/status.hpp"

namespace quippa {

namespace {

constexpr size_t kFileThreads = 16;

// The failure answer of a view whose paste or page could not be had.
http::Reply failure(const CachedView& v, std::string_view id, Error pageErr, uint64_t tooLarge) {
  if (v.pasteErr) return viewFailure(pasteErrorStatus(v.pasteErr), v.pasteErr.text + "\n");
  if (tooLarge) log::printf("Page of paste '{}' too large: {} bytes\n", logSafe(id), tooLarge);
  return viewFailure(ViewStatus::internalError, fmt::format("Error was {}\nError recovering paste '{}'\n", pageErr, id));
}

}  // namespace

Views::Views(const Options& o, Metrics& counters)
    : pool_(o.offload ? std::make_unique<BlockingPool>(kFileThreads) : nullptr), cache_(o.cacheSize, o.templDir),
      counters_(counters) {}

// Looked up and kept on the loop, the files checked and read as file work: the one pool trip a
// view may take falls between the two, and the page is built back on the loop.
// The file work runs right here unless offloading: no coroutine of its own, which every view would
// pay for.
boost::asio::awaitable<http::Reply> Views::page(size_t loop, std::string pasteName, std::string_view id,
                                                View kind) {
  CachedView v;
  v.pasteName = std::move(pasteName);
  v.kind = kind;
  v.loop = loop;
  cache_.lookUp(v);
  auto check = [&] { cache_.readFiles(v); };
  if (pool_) co_await offload(*pool_, check);
  else check();
  // Every answer is counted on the view's loop before it is sent.
  LoopCounters& counters = counters_.service.at(loop);
  (v.hit ? counters.cacheHits : counters.cacheMisses).add();
  if (v.hit) {
    counters.countView(kind, ViewStatus::ok);
    co_return cache_.keep(v, {});
  }
  std::string page;
  uint64_t tooLarge = 0;
  Error err = buildPage(v, page, &tooLarge);
  http::Reply r = cache_.keep(v, std::move(page));
  ViewStatus status = ViewStatus::ok;
  if (err) {
    status = v.pasteErr ? pasteErrorStatus(v.pasteErr) : ViewStatus::internalError;
    r = failure(v, id, std::move(err), tooLarge);
  }
  counters.countView(kind, status);
  co_return r;
}

boost::asio::awaitable<void> Views::fileWork(std::function<void()> work) {
  if (pool_) co_await offload(*pool_, work);
  else work();
}

boost::asio::awaitable<Result<Paste>> Views::text(size_t loop, std::string pasteName) {
  Result<Paste> got;
  auto read = [&] { got = retrieveStored(pasteName); };
  if (pool_) co_await offload(*pool_, read);
  else read();
  counters_.service.at(loop).countView(View::text, got.err ? pasteErrorStatus(got.err) : ViewStatus::ok);
  co_return got;
}

}  // namespace quippa
