// The paste views behind the real server and route table with a fixed number of threads, for load
// tests that compare against another server with the same worker count.
//   view_driver CONFIG THREADS
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "metrics.hpp"
#include "routes.hpp"

int main(int argc, char** argv) {
  const int threadsArg = argc == 3 ? std::atoi(argv[2]) : 0;
  if (threadsArg < 1) {
    std::fprintf(stderr, "usage: %s CONFIG THREADS (1 or more)\n", argv[0]);
    return 2;
  }
  using quippa::pConf;
  (void)quippa::parseConfig(argv[1], pConf);
  int logFd = ::open(pConf.logFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) {
    std::fprintf(stderr, "cannot open %s\n", pConf.logFile.c_str());
    return 1;
  }
  quippa::log::setOutput(logFd, "[quippa]: ");
  const unsigned threads = static_cast<unsigned>(threadsArg);
  quippa::Metrics counters(threads);
  const quippa::http::Router routes = quippa::buildRoutes(counters);
  quippa::Error err = quippa::http::listenAndServe(
      pConf.bindAddr, pConf.bindPort,
      [&routes](quippa::http::Request& req) { return routes.serve(req); }, threads);
  std::fprintf(stderr, "%s\n", err.text.c_str());
  return 1;
}
