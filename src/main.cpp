#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accesslog.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/notify.hpp"
#include "base/watchdog.hpp"
#include "config.hpp"
#include "configtest.hpp"
#include "http/server.hpp"
#include "metrics.hpp"
#include "routes.hpp"
#include "version.hpp"

namespace {

using quippa::pConf;
namespace http = quippa::http;

// What the service manager's status line says of a server that serves.
std::string servingStatus(unsigned short port, size_t loops) {
  return fmt::format("STATUS=Serving on {}:{} with {} loop{}", pConf.bindAddr, port, loops, loops == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a vanished reader is an error value, not a signal
  quippa::Flags flags = quippa::parseFlags(std::vector<std::string>(argv, argv + argc), quippa::kVersion);
  if (flags.exitCode >= 0) {
    std::fwrite(flags.message.data(), 1, flags.message.size(), flags.toStdout ? stdout : stderr);
    return flags.exitCode;
  }
  if (flags.testConfig) return quippa::testConfig(flags.confFile);

  // Read once, and kept from the processes the server may start.
  const quippa::NotifyEnv notifyEnv = quippa::takeNotifyEnv();
  // Static: the watchdog's thread uses it until the process ends, which it does without destructors.
  static const quippa::Notifier notifier(notifyEnv.socket);

  (void)quippa::parseConfig(flags.confFile, pConf);

  auto [logFd, logErr] = quippa::log::openFile(pConf.logFile);
  if (logErr) {
    // Written without fmt::print, which throws when standard error is closed.
    std::string msg = fmt::format("Error opening log file: {}. Exiting\n", pConf.logFile);
    quippa::log::toStderr(quippa::log::Level::error, msg);
    (void)notifier.send("STATUS=" + msg.substr(0, msg.size() - 1));
    return 1;
  }
  quippa::log::setOutput(logFd, "[quippa]: ");
  // Never destroyed, as the loops may write to it until the process ends.
  quippa::AccessLog* access = nullptr;
  if (!pConf.accessLog.empty()) {
    auto [opened, accessErr] = quippa::AccessLog::open(pConf.accessLog);
    if (accessErr) {
      std::string msg = fmt::format("Error opening access log file: {}: {}. Exiting", pConf.accessLog, accessErr);
      quippa::log::error("{}", msg);
      (void)notifier.send("STATUS=" + msg);
      quippa::log::drain(quippa::log::kDrainWait);
      return 1;
    }
    access = opened.release();
  }

  quippa::log::info("Quippa version {} -- Starting \n", quippa::kVersion);
  quippa::log::info("  + Config file: {}\n", flags.confFile);
  quippa::log::info("  + Serving pastes on: {}\n", pConf.serverName);
  quippa::log::info("  + listening on: {}:{}\n", pConf.bindAddr, pConf.bindPort);
  quippa::log::info("  + paste_dir: {}\n", pConf.pasteDir);
  quippa::log::info("  + templ_dir: {}\n", pConf.templDir);
  quippa::log::info("  + max_size: {}\n", pConf.maxSize);

  http::ServerOptions options;
  options.threads = http::defaultThreads();
  // The counters have a copy per loop; never destroyed, as the process ends without destructors.
  quippa::Metrics counters(options.threads);
  options.stats = &counters.conns;
  const http::Router routes = quippa::buildRoutes(counters);
  options.timeouts.header = std::chrono::seconds(pConf.headerTimeout);
  options.timeouts.idle = std::chrono::seconds(pConf.idleTimeout);
  options.timeouts.body = std::chrono::seconds(pConf.bodyTimeout);
  options.timeouts.send = std::chrono::seconds(pConf.sendTimeout);
  options.shutdownTimeout = std::chrono::seconds(pConf.shutdownTimeout);
  counters.accessLog = access;
  // Every answer is counted by its route, and logged when there is an access log.
  options.onAnswered = [access, &counters](const http::Answered& a) {
    counters.countAnswer(a);
    if (access) access->record(a);
  };
  // The status line as the server left it once it listened.
  auto status = std::make_shared<std::string>();
  options.onServing = [&notifyEnv, status](const http::Serving& serving) {
    *status = servingStatus(serving.port, serving.loops);
    // The banner is written and the listener open: clients may come.
    (void)notifier.send("READY=1\n" + *status);
    if (!notifier.enabled() || notifyEnv.watchdog.count() == 0) return;
    auto pings = std::make_shared<quippa::LoopPings>(serving.loops, serving.post);
    quippa::startWatchdog(std::move(pings), notifyEnv.watchdog / 2, [] { (void)notifier.send("WATCHDOG=1"); });
  };
  if (pConf.logReopen) {
    // The reopen is the log writer's: a slow open waits on its thread, not on a loop; the service
    // manager hears the outcome from that thread.
    options.onHangup = [status, access] {
      (void)notifier.send("RELOADING=1\n" + quippa::monotonicUsec());
      if (access) {
        access->reopen([access](quippa::Error err) {
          if (err) quippa::log::error("Access log not reopened: {}", err);
          else quippa::log::info("Access log reopened");
          if (uint64_t lost = access->lost()) quippa::log::warn("{} access log lines lost so far", lost);
        });
      }
      quippa::log::reopen(pConf.logFile, [status](quippa::Error err) {
        if (err) quippa::log::error("Log not reopened: {}", err);
        else quippa::log::info("Log reopened");
        (void)notifier.send("READY=1\n" + (err ? "STATUS=Log not reopened: " + err.text : *status));
      });
    };
  }
  options.onStopping = [] { (void)notifier.send("STOPPING=1\nSTATUS=Shutting down"); };
  // The banner is out before the first connection is accepted.
  quippa::log::drain(quippa::log::kDrainWait);
  quippa::Error err = http::listenAndServe(
      pConf.bindAddr, pConf.bindPort, [&routes](http::Request& req) { return routes.serve(req); }, options);
  // Without running destructors: threads still storing a paste may use the route table and the
  // configuration until the very end.
  if (access) access->drainUntil(std::chrono::steady_clock::now() + quippa::log::kDrainWait);
  if (!err) std::_Exit(0);  // stopped in order, the log drained within the shutdown time-out
  quippa::log::error("{}", err.text);
  (void)notifier.send("STATUS=" + err.text);
  quippa::log::drain(quippa::log::kDrainWait);
  std::_Exit(1);
}
