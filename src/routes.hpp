// The route table of the paste service, built in one place for main, benchmarks and fuzz targets.
#pragma once

#include "http/router.hpp"

namespace quippa {

// The server's route table, in the order routes are tried, for the current `pConf`: the static
// files below "/" + staticDir + "/", the not-found "/favicon.ico" and "/robots.txt", the front
// page and submission on "/", the paste views, the health check "/-/healthy" and, with metrics=true,
// the metrics "/-/metrics". The paste store, its pool and the view pipeline (its cache, its file
// pool when the paste directory asks for one) are made here and belong to it.
http::Router buildRoutes();

}  // namespace quippa
