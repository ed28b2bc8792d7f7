// The route table of the paste service, built in one place for main, benchmarks and fuzz targets.
#pragma once

#include "http/router.hpp"

namespace quippa {

// The server's route table, in the order routes are tried, for the current `pConf`: the static
// files below "/" + staticDir + "/", the not-found "/favicon.ico" and "/robots.txt", the front
// health check "/-/healthy", the metrics "/-/metrics" (with metrics=true), the front page and
// submission on "/", and the paste views.
http::Router buildRoutes();

}  // namespace quippa
