#include "views.hpp"

#include <cerrno>
#include <utility>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "metrics.hpp"
#include "view_status.hpp"

namespace quippa {

namespace {

constexpr size_t kFileThreads = 16;

// The failure answer of a view whose paste or page could not be had.
http::Reply failure(const CachedView& v, std::string_view id, Error pageErr, uint64_t tooLarge) {
  if (v.pasteErr) return viewFailure(pasteErrorStatus(v.pasteErr), v.pasteErr.text + "\n");
  if (tooLarge) log::warn("Page of paste '{}' too large: {} bytes\n", logSafe(id), tooLarge);
  return viewFailure(kPageFailedStatus, fmt::format("Error was {}\nError recovering paste '{}'\n", pageErr, id));
}

// The read failure of a view whose file work found no thread to run on (`refused` says why).
Error unread(const std::string& pasteName, const Error& refused) {
  return osError("read", pasteName, refused.code ? refused.code : EAGAIN);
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
                                                PageKind kind) {
  CachedView v;
  v.pasteName = std::move(pasteName);
  v.kind = kind;
  v.loop = loop;
  cache_.lookUp(v);
  auto check = [&] { cache_.readFiles(v); };
  Error refused;
  if (pool_) refused = co_await offload(*pool_, check);
  else check();
  // Every answer is counted on the view's loop before it is sent.
  LoopCounters& counters = counters_.service.at(loop);
  const ViewKind view = kind == PageKind::templ ? ViewKind::page : ViewKind::raw;
  if (refused) {
    // No thread to read the files on: answered as a paste that could not be read.
    http::Reply r = viewFailure(500, unread(v.pasteName, refused).text + "\n");
    counters.countView(view, r.status);
    co_return r;
  }
  (v.hit ? counters.cacheHits : counters.cacheMisses).add();
  if (v.hit) {
    counters.countView(view, 200);
    co_return cache_.keep(v, {});
  }
  std::string page;
  uint64_t tooLarge = 0;
  Error err = buildPage(v, page, &tooLarge);
  http::Reply r = cache_.keep(v, std::move(page));
  if (err) r = failure(v, id, std::move(err), tooLarge);
  counters.countView(view, r.status);
  co_return r;
}

boost::asio::awaitable<void> Views::fileWork(std::function<void()> work) {
  // Without a thread to run it on, the work runs right here rather than not at all.
  if (pool_) {
    Error refused = co_await offload(*pool_, work);
    if (!refused) co_return;
  }
  work();
}

boost::asio::awaitable<Result<Paste>> Views::text(size_t loop, std::string pasteName) {
  Result<Paste> got;
  auto read = [&] { got = retrieveStored(pasteName); };
  if (!pool_) read();
  else if (Error refused = co_await offload(*pool_, read)) got.err = unread(pasteName, refused);
  counters_.service.at(loop).countView(ViewKind::text, got.err ? pasteErrorStatus(got.err) : 200);
  co_return got;
}

}  // namespace quippa
