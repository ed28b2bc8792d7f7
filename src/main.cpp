#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "routes.hpp"

namespace {

using quippa::pConf;
namespace http = quippa::http;

}  // namespace

int main(int argc, char** argv) {
  quippa::Flags flags = quippa::parseFlags(std::vector<std::string>(argv, argv + argc));
  if (flags.exitCode >= 0) {
    std::fwrite(flags.message.data(), 1, flags.message.size(), stderr);
    return flags.exitCode;
  }

  (void)quippa::parseConfig(flags.confFile, pConf);

  auto [logFile, logErr] = quippa::openFile(pConf.logFile, O_RDWR | O_APPEND | O_CREAT, 0600);
  int logFd = logFile.release();
  if (logErr) {
    fmt::print(stderr, "Error opening log file: {}. Exiting\n", pConf.logFile);
    return 1;
  }
  quippa::log::setOutput(logFd, "[quippa]: ");

  quippa::log::printf("Quippa version 0.1 -- Starting \n");
  quippa::log::printf("  + Config file: {}\n", flags.confFile);
  quippa::log::printf("  + Serving pastes on: {}\n", pConf.serverName);
  quippa::log::printf("  + listening on: {}:{}\n", pConf.bindAddr, pConf.bindPort);
  quippa::log::printf("  + paste_dir: {}\n", pConf.pasteDir);
  quippa::log::printf("  + templ_dir: {}\n", pConf.templDir);
  quippa::log::printf("  + max_size: {}\n", pConf.maxSize);

  const http::Router routes = quippa::buildRoutes();
  http::ServerOptions options;
  options.timeouts.header = std::chrono::seconds(pConf.headerTimeout);
  options.timeouts.idle = std::chrono::seconds(pConf.idleTimeout);
  options.timeouts.body = std::chrono::seconds(pConf.bodyTimeout);
  options.timeouts.send = std::chrono::seconds(pConf.sendTimeout);
  quippa::Error err = http::listenAndServe(
      pConf.bindAddr, pConf.bindPort, [&routes](http::Request& req) { return routes.serve(req); }, options);
  quippa::log::printf("{}", err.text);
  // Without running destructors: threads still storing a paste may use the route table and the
  // configuration until the very end.
  std::_Exit(1);
}
