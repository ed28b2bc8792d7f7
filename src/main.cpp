#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
  return fmt::format("STATUS=Serving on {}:{} with {} loop{}", pConf.bindAddr, port, loops,
                     loops == 1 ? "" : "s");
}

// Opens the log and, when one is configured, the access log (`access`, null without one). False
// when either cannot be opened, as told to standard error or the log, and the service manager.
bool openLogs(const quippa::Notifier& notifier, quippa::AccessLog*& access) {
  auto [logFd, logErr] = quippa::log::openFile(pConf.logFile);
  if (logErr) {
    // Written without fmt::print, which throws when standard error is closed.
    std::string msg = fmt::format("Error opening log file: {}. Exiting\n", pConf.logFile);
    quippa::log::toStderr(quippa::log::Level::error, msg);
    (void)notifier.send("STATUS=" + msg.substr(0, msg.size() - 1));
    return false;
  }
  quippa::log::setOutput(logFd, "[quippa]: ");
  if (pConf.accessLog.empty()) return true;
  auto [opened, accessErr] = quippa::AccessLog::open(pConf.accessLog);
  if (accessErr) {
    std::string msg =
        fmt::format("Error opening access log file: {}: {}. Exiting", pConf.accessLog, accessErr);
    quippa::log::error("{}", msg);
    (void)notifier.send("STATUS=" + msg);
    quippa::log::drain(quippa::log::kDrainWait);
    return false;
  }
  access = opened.release();  // never destroyed: the loops may write to it until the process ends
  return true;
}

// The banner the log starts with: the version and the settings a reader looks for first.
void logBanner(const std::string& confFile) {
  quippa::log::info("Quippa version {} -- Starting \n", quippa::kVersion);
  quippa::log::info("  + Config file: {}\n", confFile);
  quippa::log::info("  + Serving pastes on: {}\n", pConf.serverName);
  quippa::log::info("  + listening on: {}:{}\n", pConf.bindAddr, pConf.bindPort);
  quippa::log::info("  + paste_dir: {}\n", pConf.pasteDir);
  quippa::log::info("  + templ_dir: {}\n", pConf.templDir);
  quippa::log::info("  + max_size: {}\n", pConf.maxSize);
}

// The waits on a client and the shutdown time-out, from the configuration's *_timeout keys.
void setTimeouts(http::ServerOptions& options) {
  options.timeouts.header = std::chrono::seconds(pConf.headerTimeout);
  options.timeouts.idle = std::chrono::seconds(pConf.idleTimeout);
  options.timeouts.body = std::chrono::seconds(pConf.bodyTimeout);
  options.timeouts.send = std::chrono::seconds(pConf.sendTimeout);
  options.shutdownTimeout = std::chrono::seconds(pConf.shutdownTimeout);
}

// What the server does once it listens: it tells the service manager that it is ready, with the
// status line it keeps in `status`, and pings the watchdog when there is one.
std::function<void(const http::Serving&)> onServing(const quippa::NotifyEnv& notifyEnv,
                                                    const quippa::Notifier& notifier,
                                                    std::shared_ptr<std::string> status) {
  return [&notifyEnv, &notifier, status](const http::Serving& serving) {
    *status = servingStatus(serving.port, serving.loops);
    // The banner is written and the listener open: clients may come.
    (void)notifier.send("READY=1\n" + *status);
    if (!notifier.enabled() || notifyEnv.watchdog.count() == 0) return;
    auto pings = std::make_shared<quippa::LoopPings>(serving.loops, serving.post);
    auto ping = [&notifier] { (void)notifier.send("WATCHDOG=1"); };
    quippa::startWatchdog(std::move(pings), notifyEnv.watchdog / 2, ping);
  };
}

// The reopen of the logs on SIGHUP. It is the log writer's: a slow open waits on its thread, not on
// a loop; the service manager hears the outcome from that thread.
std::function<void()> onHangup(const quippa::Notifier& notifier,
                               std::shared_ptr<std::string> status, quippa::AccessLog* access) {
  return [&notifier, status, access] {
    (void)notifier.send("RELOADING=1\n" + quippa::monotonicUsec());
    if (access) {
      access->reopen([access](quippa::Error err) {
        if (err) quippa::log::error("Access log not reopened: {}", err);
        else quippa::log::info("Access log reopened");
        if (uint64_t lost = access->lost())
          quippa::log::warn("{} access log lines lost so far", lost);
      });
    }
    quippa::log::reopen(pConf.logFile, [&notifier, status](quippa::Error err) {
      if (err) quippa::log::error("Log not reopened: {}", err);
      else quippa::log::info("Log reopened");
      (void)notifier.send("READY=1\n" + (err ? "STATUS=Log not reopened: " + err.text : *status));
    });
  };
}

// Ends the process once the server stopped, with `err` the reason when it did not stop in order.
// Without running destructors: threads still storing a paste may use the route table and the
// configuration until the very end.
[[noreturn]] void exitServed(const quippa::Error& err, quippa::AccessLog* access,
                             const quippa::Notifier& notifier) {
  if (access) access->drainUntil(std::chrono::steady_clock::now() + quippa::log::kDrainWait);
  if (!err) std::_Exit(0);  // stopped in order, the log drained within the shutdown time-out
  quippa::log::error("{}", err.text);
  (void)notifier.send("STATUS=" + err.text);
  quippa::log::drain(quippa::log::kDrainWait);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a vanished reader is an error value, not a signal
  quippa::Flags flags =
      quippa::parseFlags(std::vector<std::string>(argv, argv + argc), quippa::kVersion);
  if (flags.exitCode >= 0) {
    std::fwrite(flags.message.data(), 1, flags.message.size(), flags.toStdout ? stdout : stderr);
    return flags.exitCode;
  }
  if (flags.testConfig) return quippa::testConfig(flags.confFile);

  // Read once, and kept from the processes the server may start.
  const quippa::NotifyEnv notifyEnv = quippa::takeNotifyEnv();
  // Static: the watchdog's thread uses it until the process ends, which it does without
  // destructors.
  static const quippa::Notifier notifier(notifyEnv.socket);

  (void)quippa::parseConfig(flags.confFile, pConf);
  quippa::AccessLog* access = nullptr;
  if (!openLogs(notifier, access)) return 1;
  logBanner(flags.confFile);

  http::ServerOptions options;
  options.threads = http::defaultThreads();
  // The counters have a copy per loop; never destroyed, as the process ends without destructors.
  quippa::Metrics counters(options.threads);
  options.stats = &counters.conns;
  const http::Router routes = quippa::buildRoutes(counters);
  setTimeouts(options);
  counters.accessLog = access;
  // Every answer is counted by its route, and logged when there is an access log.
  options.onAnswered = [access, &counters](const http::Answered& a) {
    counters.countAnswer(a);
    if (access) access->record(a);
  };
  // The status line as the server left it once it listened.
  auto status = std::make_shared<std::string>();
  options.onServing = onServing(notifyEnv, notifier, status);
  if (pConf.logReopen) options.onHangup = onHangup(notifier, status, access);
  options.onStopping = [] { (void)notifier.send("STOPPING=1\nSTATUS=Shutting down"); };
  // The banner is out before the first connection is accepted.
  quippa::log::drain(quippa::log::kDrainWait);
  quippa::Error err = http::listenAndServe(
      pConf.bindAddr, pConf.bindPort, [&routes](http::Request& req) { return routes.serve(req); },
      options);
  exitServed(err, access, notifier);
}
