#include "routes.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "accesslog.hpp"
#include "base/pool.hpp"
#include "client.hpp"
#include "config.hpp"
#include "fileio.hpp"
#include "handlers.hpp"
#include "http/files.hpp"
#include "metrics.hpp"
#include "ops.hpp"
#include "paste.hpp"
#include "postlimit.hpp"
#include "views/pipeline.hpp"

namespace quippa {

namespace {

boost::asio::awaitable<http::Reply> notFoundRoute(http::Request&) { co_return http::notFound(); }

// Stores wait on the disk (syncs per paste) and log records can wait on a busy disk too, so both
// run on this pool rather than on the loops, which keep serving meanwhile. The disk serves
// concurrent syncs in parallel, so the pool is large enough for many stores in flight.
constexpr size_t kStoreThreads = 64;

// A post within its client's limit is handled; one beyond it is refused with 429 and how long to
// wait, before anything of it is read or stored.
boost::asio::awaitable<http::Reply> handleLimitedPost(PostLimiter& limiter, BlockingPool& storePool,
                                                      Store& pastes, Metrics& counters,
                                                      http::Request& req) {
  std::string client = clientAddress(req);
  auto address = http::parseIpAddress(hostOnly(client));
  uint64_t wait = limiter.take(address.value_or(http::IpAddress{}), PostLimiter::Clock::now());
  if (wait == 0) co_return co_await handlePutPaste(storePool, pastes, counters, req);
  counters.of(req).countSubmission(SubmissionOutcome::rateLimited);
  http::Reply reply = http::errorReply(429, fmt::format("too many posts: try again in {} s", wait));
  reply.set("Retry-After", std::to_string(wait));
  co_return reply;
}

}  // namespace

http::Router buildRoutes(Metrics& counters) {
  http::Router r;
  r.answerHeadAndAllow(pConf.standardHttp);
  // They live as long as the route table: its handlers hold them.
  auto stores = std::make_shared<BlockingPool>(kStoreThreads);
  auto pastes = std::make_shared<Store>();
  auto views = std::make_shared<Views>(
      Views::Options{
          .cacheSize = pConf.cacheSize,
          .templDir = pConf.templDir,
          .offload = shouldOffloadFileIo(pConf.offloadFileIo, pConf.pasteDir),
          .maxAge = pConf.viewMaxAge,
      },
      counters);
  std::string st = "/" + pConf.staticDir + "/";
  r.addPrefix(
      st, {},
      [st](http::Request& req) -> boost::asio::awaitable<http::Reply> {
        co_return http::serveTree(req, pConf.staticDir,
                                  std::string_view(req.path).substr(st.size() - 1),
                                  pConf.standardHttp);
      },
      labelOf(Route::files));
  r.addPrefix("/favicon.ico", {"GET"}, notFoundRoute);
  r.addPrefix("/robots.txt", {"GET"}, notFoundRoute);
  r.addPath("/-/healthy", {"GET", "HEAD"},
            [views](http::Request& req) { return handleHealthy(*views, req); });
  if (pConf.metrics) {
    r.addPath("/-/metrics", {"GET"}, [views, &counters](http::Request& req) {
      return handleMetrics(counters, *views, req);
    });
  }
  r.addPath("/", {"GET"}, handleIndex, labelOf(Route::front));
  std::shared_ptr<PostLimiter> limiter;
  if (pConf.postRate > 0) limiter = std::make_shared<PostLimiter>(pConf.postRate, pConf.postBurst);
  r.addPath(
      "/", {"POST"},
      [stores, pastes, limiter, &counters](http::Request& req) {
        if (limiter) return handleLimitedPost(*limiter, *stores, *pastes, counters, req);
        return handlePutPaste(*stores, *pastes, counters, req);
      },
      labelOf(Route::post));
  r.addPath(
      "/{id}", {"GET"}, [views](http::Request& req) { return handleGetPaste(*views, req); },
      labelOf(Route::page));
  r.addPath(
      "/{id}/raw", {"GET"}, [views](http::Request& req) { return handleGetRawPaste(*views, req); },
      labelOf(Route::raw));
  r.addPath(
      "/{id}/text", {"GET"},
      [views](http::Request& req) { return handleGetTextPaste(*views, req); },
      labelOf(Route::text));
  r.addPath(
      "/{id}/json", {"GET"},
      [views](http::Request& req) { return handleGetJsonPaste(*views, req); },
      labelOf(Route::json));
  return r;
}

}  // namespace quippa
