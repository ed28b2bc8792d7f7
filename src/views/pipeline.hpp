// The view pipeline: the one way a paste's page or text is made. It owns the offload decision,
// the views' file pool, the cache and, through them, the one template reader and the one paste
// reader; the view handlers only say which page of which paste they want.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "http/reply.hpp"
#include "metrics.hpp"
#include "paste.hpp"
#include "views/cache.hpp"
#include "views/view.hpp"

namespace quippa {

class Views {
 public:
  struct Options {
    uint64_t cacheSize = 0;  // bytes; 0: nothing kept, every view reads its files
    std::string templDir;    // where paste.html is
    bool offload = false;    // file work on a pool of the views' own rather than on the loops
    uint32_t maxAge = 0;     // seconds a validated view may be kept by a cache; 0: no-cache
  };

  // The views count their answers in `counters`, which outlives them; the cache has a shard for
  // each loop the counters have a copy for.
  Views(const Options& o, Metrics& counters);
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  // The reply to the view `asked` (of View::page or View::raw; its time is set here) of the paste
  // `id`: the page, kept or built, or the view's failure answer. `id` must outlive the wait.
  boost::asio::awaitable<http::Reply> page(ViewAsked asked, std::string_view id);

  // The paste file `pasteName` read whole, its content exactly as stored, for a connection of loop
  // `loop`, counted as `view`; `stamp`, when given, gets the stamp of the file read, and a success
  // is then left for the caller to count (it may answer 304).
  boost::asio::awaitable<Result<Paste>> text(size_t loop, std::string pasteName,
                                             View view = View::text, FileStamp* stamp = nullptr);
  // Counts one answer of `view` with `status` on loop `loop`.
  void count(size_t loop, View view, ViewStatus status);

  // Seconds a validated view may be kept by a cache.
  uint32_t maxAge() const { return maxAge_; }

  // `r`, a view's reply made afresh, in the coding `accepted` takes for it (coded per request, kept
  // nowhere), with "Vary: Accept-Encoding".
  boost::asio::awaitable<http::Reply> coded(http::Reply r, http::Accepted accepted);

  // Runs `work` where the views' file work runs: on their pool when offloading, else right here.
  boost::asio::awaitable<void> fileWork(std::function<void()> work);

  // The bytes the cache holds, read without a lock (for the metrics).
  uint64_t cacheBytes() const { return cache_.bytes(); }

 private:
  boost::asio::awaitable<http::Reply> pageOffloaded(ViewAsked asked, std::string_view id);
  // The view's reply `r` as it goes out: in the coding its request takes, coded now when not kept.
  boost::asio::awaitable<http::Reply> finish(ViewAsked asked, http::Reply r);
  // `r` coded in `c` (coded on the coding pool when too large for the loop), the coded form kept
  // beside a kept page, and a thorough coding of it on its way.
  boost::asio::awaitable<http::Reply> codeReply(ViewAsked asked, http::Reply r, http::Coding c);
  // Codes the kept `page` (whose bytes are `bytes`) thoroughly on the coding pool and keeps that
  // form in place of the cheap one, on the view's loop.
  boost::asio::awaitable<void> upgrade(ViewAsked asked,
                                       std::shared_ptr<const http::SharedBody> page, http::Coding c,
                                       std::string bytes);

  // Views only open, read and close one file each, so a few threads keep many waits in flight
  // without competing with the store's pool. Null when not offloading.
  std::unique_ptr<BlockingPool> pool_;
  // Coding too large for a loop's budget, and the thorough coding of kept pages.
  BlockingPool codingPool_;
  std::atomic<unsigned> upgrading_{0};  // thorough codings queued or running
  ViewCache cache_;
  Metrics& counters_;
  const uint32_t maxAge_;
};

}  // namespace quippa
