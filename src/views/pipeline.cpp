#include "views/pipeline.hpp"

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "base/filestamp.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "metrics.hpp"
#include "templ.hpp"
#include "views/status.hpp"
#include "views/validators.hpp"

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

// The validators of a validated view whose files step 2 gave as `read`, from the stamps it has:
// those the kept page was made from (which the files stat as now), or those of the files read.
std::optional<Validators> validatorsFor(const ViewAsked& a, const Found& found, const Read& read) {
  if (!a.validating) return std::nullopt;
  if (std::holds_alternative<Hit>(read)) {
    const KeptPage& p = *found.page;
    return validatorsOf(a.view, p.pasteStamp, usesTemplate(a.view) ? &p.templStamp : nullptr);
  }
  if (auto* files = std::get_if<Files>(&read)) {
    return validatorsOf(a.view, files->paste.stamp, files->templ ? &files->templ->stamp : nullptr);
  }
  return std::nullopt;
}

// The reply to a view whose files step 2 gave as `read`, counted in `counters` on the view's loop
// before it is sent; a validated one carries its validators or is the 304.
http::Reply answer(ViewCache& cache, LoopCounters& counters, const ViewAsked& a, const Found& found,
                   Read& read, std::string_view id, uint32_t maxAge) {
  (std::holds_alternative<Hit>(read) ? counters.cacheHits : counters.cacheMisses).add();
  std::optional<Validators> v = validatorsFor(a, found, read);
  Answer answer = answerOf(cache, a, found.keeps, read, id);
  counters.countView(a.view, answer.status);
  if (v && answer.status == ViewStatus::ok) validate(answer.reply, *a.validating, *v, maxAge);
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
      cache_(o.cacheSize, o.templDir, counters.service.size()), counters_(counters), maxAge_(o.maxAge) {}

// Looked up and kept on the loop, the files checked and read as file work: the one pool trip a
// view may take falls between the two, and the page is built back on the loop. Without a pool
// the steps run right here, on this stack; a view pays for no coroutine but the one it returns.
boost::asio::awaitable<http::Reply> Views::page(ViewAsked asked, std::string_view id) {
  asked.now = wallNow();
  if (pool_) return pageOffloaded(std::move(asked), id);
  Found found = cache_.lookUp(asked);
  Read read = cache_.readFiles(asked, found);
  return ready(answer(cache_, counters_.service.at(asked.loop), asked, found, read, id, maxAge_));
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
  co_return answer(cache_, counters_.service.at(asked.loop), asked, found, read, id, maxAge_);
}

boost::asio::awaitable<void> Views::fileWork(std::function<void()> work) {
  // Without a thread to run it on, the work runs right here rather than not at all.
  if (pool_) {
    Error refused = co_await offload(*pool_, work);
    if (!refused) co_return;
  }
  work();
}

boost::asio::awaitable<Result<Paste>> Views::text(size_t loop, std::string pasteName, View view,
                                                  FileStamp* stamp) {
  Result<Paste> got;
  auto read = [&] { got = retrieveStored(pasteName, stamp); };
  if (!pool_) read();
  else if (Error refused = co_await offload(*pool_, read)) got.err = unread(pasteName, refused);
  ViewStatus status = got.err ? pasteErrorStatus(got.err) : ViewStatus::ok;
  counters_.service.at(loop).countView(view, status);
  co_return got;
}

}  // namespace quippa
