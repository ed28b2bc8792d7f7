#include "views/pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "base/filestamp.hpp"
#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "http/coding.hpp"
#include "http/coro.hpp"
#include "http/sniff.hpp"
#include "metrics.hpp"
#include "templ.hpp"
#include "views/status.hpp"
#include "views/validators.hpp"

namespace quippa {

namespace {

constexpr size_t kFileThreads = 16;
// Coding is CPU work: a few threads, which a burst of fills queues behind.
constexpr size_t kCodingThreads = 2;
// Thorough codings waiting at most: beyond, a kept page keeps its cheap form until its next fill.
constexpr unsigned kMaxUpgrading = 64;
// Pages smaller than this keep their cheap form: a thorough one saves too few bytes to be worth it.
constexpr size_t kUpgradeFrom = 4096;

void addVary(http::Reply& r) { r.set("Vary", "Accept-Encoding"); }

// The bytes of a reply's body: a text or a shared body in memory seen in place, one held in a
// file read into `copy`.
std::string_view bodyBytes(const http::Reply& r, std::string& copy) {
  const auto* shared = std::get_if<std::shared_ptr<const http::SharedBody>>(&r.body);
  if (!shared) return r.text();
  const http::SharedBody& b = **shared;
  if (b.data) return {b.data, b.size};
  copy.resize(b.size);
  size_t got = 0;
  while (got < b.size) {
    ssize_t n =
        ::pread(b.fd, copy.data() + got, b.size - got, b.offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return copy;
}

size_t bodySize(const http::Reply& r) {
  const auto* shared = std::get_if<std::shared_ptr<const http::SharedBody>>(&r.body);
  return shared ? (*shared)->size : r.text().size();
}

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
    if (hit->coded) {
      r.set("Content-Encoding", std::string(http::tokenOf(hit->coding)));
      r.body = std::move(hit->coded);
    } else {
      r.body = std::move(hit->page);
    }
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
  if (v && answer.status == ViewStatus::ok && validate(answer.reply, *a.validating, *v, maxAge)) {
    answer.status = ViewStatus::notModified;
  }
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
      codingPool_(kCodingThreads),
      cache_(o.cacheSize, o.templDir, counters.service.size()),
      counters_(counters),
      maxAge_(o.maxAge) {}

// Looked up and kept on the loop, the files checked and read as file work: the one pool trip a
// view may take falls between the two, and the page is built back on the loop. Without a pool
// the steps run right here, on this stack; a view pays for no coroutine but the one it returns.
boost::asio::awaitable<http::Reply> Views::page(ViewAsked asked, std::string_view id) {
  asked.now = wallNow();
  if (pool_) return pageOffloaded(std::move(asked), id);
  Found found = cache_.lookUp(asked);
  Read read = cache_.readFiles(asked, found);
  http::Reply r = answer(cache_, counters_.service.at(asked.loop), asked, found, read, id, maxAge_);
  return finish(std::move(asked), std::move(r));
}

// A reply sent as it is (identity, or the coded form the cache kept) costs no coroutine of its own.
boost::asio::awaitable<http::Reply> Views::finish(ViewAsked asked, http::Reply r) {
  addVary(r);
  if (r.status != 200 || r.find("Content-Encoding")) return ready(std::move(r));
  // A kept page is chosen for as lookUp chose, so that its coded form, once kept, is found.
  const bool kept = std::holds_alternative<std::shared_ptr<const http::SharedBody>>(r.body);
  http::Coding c = http::choose(asked.accepted, bodySize(r),
                                kept ? http::kPreferred : http::kPreferredPerRequest);
  if (c == http::Coding::identity) return ready(std::move(r));
  return codeReply(std::move(asked), std::move(r), c);
}

boost::asio::awaitable<http::Reply> Views::codeReply(ViewAsked asked, http::Reply r,
                                                     http::Coding c) {
  std::string copy;
  std::string_view bytes = bodyBytes(r, copy);
  if (bytes.empty()) co_return r;
  std::string out;
  auto work = [&] { out = http::encode(c, bytes, http::Effort::cheap); };
  // Without a thread to code on, the loop codes it rather than sending more bytes.
  if (bytes.size() <= http::inlineLimit(c) || co_await offload(codingPool_, work)) work();
  if (out.empty()) co_return r;
  auto* shared = std::get_if<std::shared_ptr<const http::SharedBody>>(&r.body);
  if (shared) {
    std::shared_ptr<const http::SharedBody> page = std::move(*shared);
    r.body = cache_.keepCoded(asked, page.get(), c, std::move(out));
    if (bytes.size() >= kUpgradeFrom &&
        upgrading_.load(std::memory_order_relaxed) < kMaxUpgrading) {
      upgrading_.fetch_add(1, std::memory_order_relaxed);
      std::string own = copy.empty() ? std::string(bytes) : std::move(copy);
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, upgrade(asked, std::move(page), c, std::move(own)),
                            boost::asio::detached);
    }
  } else {
    // The type is the identity bytes' type, as it would have been sniffed.
    if (!r.find("Content-Type") && !bytes.empty())
      r.set("Content-Type", std::string(http::sniffContentType(bytes)));
    r.body = std::move(out);
  }
  r.set("Content-Encoding", std::string(http::tokenOf(c)));
  // Each coding is a representation of its own, with a tag of its own.
  if (const std::string* tag = r.find("ETag")) r.set("ETag", http::codedTag(*tag, c));
  co_return r;
}

boost::asio::awaitable<void> Views::upgrade(ViewAsked asked,
                                            std::shared_ptr<const http::SharedBody> page,
                                            http::Coding c, std::string bytes) {
  std::string out;
  auto work = [&] { out = http::encode(c, bytes, http::Effort::thorough); };
  Error refused = co_await offload(codingPool_, work);
  upgrading_.fetch_sub(1, std::memory_order_relaxed);
  if (!refused && !out.empty()) (void)cache_.keepCoded(asked, page.get(), c, std::move(out));
}

boost::asio::awaitable<http::Reply> Views::coded(http::Reply r, http::Accepted accepted) {
  addVary(r);
  http::Coding c = r.status == 200 ? http::choose(accepted, bodySize(r), http::kPreferredPerRequest)
                                   : http::Coding::identity;
  if (c == http::Coding::identity) co_return r;
  ViewAsked asked;
  asked.accepted = accepted;
  co_return co_await codeReply(std::move(asked), std::move(r), c);
}

// What step 1 found stays in this frame while step 2 runs on the pool, so the shard's bytes it
// holds are let go on the loop.
QUIPPA_FRAME_WARNING_OFF
boost::asio::awaitable<http::Reply> Views::pageOffloaded(ViewAsked asked, std::string_view id) {
  Found found = cache_.lookUp(asked);
  Read read;
  auto check = [&] { read = cache_.readFiles(asked, found); };
  if (Error refused = co_await offload(*pool_, check)) {
    // No thread to read the files on: answered as a paste that could not be read.
    LoopCounters& counters = counters_.service.at(asked.loop);
    counters.countView(asked.view, ViewStatus::internalError);
    http::Reply r =
        viewFailure(ViewStatus::internalError, unread(asked.pasteName, refused).text + "\n");
    addVary(r);
    co_return r;
  }
  http::Reply r = answer(cache_, counters_.service.at(asked.loop), asked, found, read, id, maxAge_);
  co_return co_await finish(std::move(asked), std::move(r));
}
QUIPPA_FRAME_WARNING_ON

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
  // With a stamp asked for, the caller validates the answer and counts a success itself.
  if (got.err || !stamp)
    counters_.service.at(loop).countView(view,
                                         got.err ? pasteErrorStatus(got.err) : ViewStatus::ok);
  co_return got;
}

void Views::count(size_t loop, View view, ViewStatus status) {
  counters_.service.at(loop).countView(view, status);
}

}  // namespace quippa
