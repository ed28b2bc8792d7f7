// The route table of the paste service, built in one place for main, benchmarks and fuzz targets.
#pragma once

#include "http/router.hpp"

namespace quippa {

struct Metrics;

// The server's route table, in the order routes are tried, for the current `pConf`: the static
// files below "/" + staticDir + "/", the not-found "/favicon.ico" and "/robots.txt", the front
// page and submission on "/", the paste views, the health check "/-/healthy" and, with
// metrics=true, the metrics "/-/metrics". The paste store, its pool and the view pipeline (its
// cache, its file pool when the paste directory asks for one) are made here and belong to it. The
// handlers count into `counters`, which the caller owns and keeps until no loop runs.
http::Router buildRoutes(Metrics& counters);

}  // namespace quippa
