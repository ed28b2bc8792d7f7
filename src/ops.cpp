#include "ops.hpp"

#include <cstdint>

#include "config.hpp"
#include "metrics.hpp"
#include "readiness.hpp"

namespace quippa {

namespace {

// Room a store needs beyond the paste's text: its header lines and the file system's own blocks.
constexpr uint64_t kStoreSlack = 64 * 1024;

// Why the server cannot serve pastes now, or nothing.
Error notReady() {
  if (Error err = pasteDirProblem(pConf.pasteDir)) return err;
  if (Error err = templatesProblem(pConf.templDir)) return err;
  return spaceProblem(pConf.pasteDir, pConf.maxSize + kStoreSlack);
}

}  // namespace

boost::asio::awaitable<http::Reply> handleHealthy(Views& views, http::Request&) {
  Error why;
  co_await views.fileWork([&] { why = notReady(); });
  http::Reply r =
      why ? http::errorReply(503, "not ready: " + why.text) : http::errorReply(200, "ok");
  if (pConf.standardHttp) r.set("Cache-Control", "no-store");
  co_return r;
}

boost::asio::awaitable<http::Reply> handleMetrics(const Metrics& counters, const Views& views,
                                                  http::Request&) {
  http::Reply r;
  r.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  if (pConf.standardHttp) r.set("Cache-Control", "no-store");
  r.body = renderMetrics(counters, views.cacheBytes());
  co_return r;
}

}  // namespace quippa
