// The operator's URLs: the health check and the metrics.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "metrics.hpp"
#include "views/pipeline.hpp"

namespace quippa {

// GET and HEAD "/-/healthy": "ok" while paste_dir is a directory the server may create files in,
// the two templates open as regular files and paste_dir's file system has room for a paste of
// max_size (and 64 KiB more) and a free inode; else 503 with "not ready: " and the first reason.
// Checked afresh by the configured paths at every request; nothing is logged or written.
// Its file work runs where the views' does.
boost::asio::awaitable<http::Reply> handleHealthy(Views& views, http::Request& req);

// GET "/-/metrics" (routed only with metrics=true): `counters` in the Prometheus text format, with
// what the view pipeline `views` holds.
boost::asio::awaitable<http::Reply> handleMetrics(const Metrics& counters, const Views& views,
                                                  http::Request& req);

}  // namespace quippa
