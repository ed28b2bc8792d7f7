#include "views/pipeline.hpp"

#include <cerrno>
#include <utility>
#include <variant>

#include "base/filestamp.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "metrics.hpp"
#include "templ.hpp"
#include "views/status.hpp"

namespace quippa {

namespace {

constexpr size_t kFileThreads = 16;

// An answer and the status it is counted with.
struct Answer {
  http::Reply reply;
  ViewStatus status = ViewStatus::ok;
};

// The failure answer of a view whose paste was read but whose page could not be made.
Answer pageFailure(std::string_view id, const Error& err) {
  std::string text = fmt::format("Error was {}\nError recovering paste '{}'\n", err, id);
  return {viewFailure(ViewStatus::internalError, std::move(text)), ViewStatus::internalError};
}

// Step 3 for a view whose files were read: its page built from them and kept.
Answer made(ViewCache& cache, const ViewAsked& a, bool keeps, Files&& files, std::string_view id) {
  std::string page;
  uint64_t tooLarge = 0;
  std::string_view templ = files.templ ? files.templ->get().view() : std::string_view();
  if (Error err = buildPage(page, a.view, files.paste.get(), templ, &tooLarge)) {
    if (tooLarge) log::warn("Page of paste '{}' too large: {} bytes\n", logSafe(id), tooLarge);
    return pageFailure(id, err);
  }
  return {cache.keep(a, keeps, std::move(files), std::move(page))};
}

// The answer to a view whose files step 2 gave as `read`.
Answer answerOf(ViewCache& cache, const ViewAsked& a, bool keeps, Read& read, std::string_view id) {
  if (auto* hit = std::get_if<Hit>(&read)) {
    http::Reply r;
    r.body = std::move(hit->page);
    return {std::move(r)};
  }
  if (auto* files = std::get_if<Files>(&read)) return made(cache, a, keeps, std::move(*files), id);
  if (auto* no = std::get_if<NoPaste>(&read)) {
    cache.forget(a);
    ViewStatus status = pasteErrorStatus(no->err);
    return {viewFailure(status, no->err.text + "\n"), status};
  }
  return pageFailure(id, Error{"Error opening template file"});
}

// The reply to a view whose files step 2 gave as `read`, counted in `counters` on the view's loop
// before it is sent.
http::Reply answer(ViewCache& cache, LoopCounters& counters, const ViewAsked& a, bool keeps, Read& read,
                   std::string_view id) {
  (std::holds_alternative<Hit>(read) ? counters.cacheHits : counters.cacheMisses).add();
  Answer answer = answerOf(cache, a, keeps, read, id);
  counters.countView(a.view, answer.status);
  return std::move(answer.reply);
}

// The read failure of a view whose file work found no thread to run on (`refused` says why).
Error unread(const std::string& pasteName, const Error& refused) {
  return osError("read", pasteName, refused.code ? refused.code : EAGAIN);
}

// A reply already made, as the awaitable a view returns.
boost::asio::awaitable<http::Reply> ready(http::Reply r) { co_return r; }

}  // namespace

Views::Views(const Options& o, Metrics& counters)
    : pool_(o.offload ? std::make_unique<BlockingPool>(kFileThreads) : nullptr),
      cache_(o.cacheSize, o.templDir, counters.service.size()), counters_(counters) {}

// Looked up and kept on the loop, the files checked and read as file work: the one pool trip a
// view may take falls between the two, and the page is built back on the loop. Without a pool
// the steps run right here, on this stack; a view pays for no coroutine but the one it returns.
boost::asio::awaitable<http::Reply> Views::page(ViewAsked asked, std::string_view id) {
  asked.now = wallNow();
  if (pool_) return pageOffloaded(std::move(asked), id);
  Found found = cache_.lookUp(asked);
  Read read = cache_.readFiles(asked, found);
  return ready(answer(cache_, counters_.service.at(asked.loop), asked, found.keeps, read, id));
}

// What step 1 found stays in this frame while step 2 runs on the pool, so the shard's bytes it
// holds are let go on the loop.
boost::asio::awaitable<http::Reply> Views::pageOffloaded(ViewAsked asked, std::string_view id) {
  Found found = cache_.lookUp(asked);
  Read read;
  auto check = [&] { read = cache_.readFiles(asked, found); };
  if (Error refused = co_await offload(*pool_, check)) {
    // No thread to read the files on: answered as a paste that could not be read.
    LoopCounters& counters = counters_.service.at(asked.loop);
    counters.countView(asked.view, ViewStatus::internalError);
    co_return viewFailure(ViewStatus::internalError, unread(asked.pasteName, refused).text + "\n");
  }
  co_return answer(cache_, counters_.service.at(asked.loop), asked, found.keeps, read, id);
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
  ViewStatus status = got.err ? pasteErrorStatus(got.err) : ViewStatus::ok;
  counters_.service.at(loop).countView(View::text, status);
  co_return got;
}

}  // namespace quippa
