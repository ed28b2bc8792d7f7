// The settings record, its one instance pConf, and the reader of the key=value configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "http/proxies.hpp"

namespace quippa {

// Every setting of the server. `pConf` starts with these defaults; `parseConfig` applies the
// configuration file on top of them at start-up, and nothing changes it afterwards.
struct config {
  std::string serverName = "localhost";  // host text of the links handed out, used verbatim
  std::string bindAddr = "0.0.0.0";
  std::string bindPort = "8000";
  std::string pasteDir = "./pastes";
  std::string templDir = "./tmpl";
  std::string staticDir;  // also names the static files' URL prefix
  uint16_t maxSize = 4096;  // most bytes of paste content kept
  std::string logFile = "./quippa.log";

  // Keys beyond the eight above. Numbers are written like max_size (digits only, no blanks) and
  // switches as exactly "true" or "false"; a bad value is reported and the previous one kept. None
  // of them shows in the banner or in String.
  uint32_t headerTimeout = 60;    // header_timeout: seconds from a request's first byte to its head's end
  uint32_t idleTimeout = 120;     // idle_timeout: seconds a kept-alive connection waits for a request
  uint32_t bodyTimeout = 60;      // body_timeout: longest pause, in seconds, while a body is read
  uint32_t sendTimeout = 60;      // send_timeout: longest time, in seconds, a reply may make no progress
  uint32_t shutdownTimeout = 0;   // shutdown_timeout: seconds granted to requests after SIGTERM; 0: none
  bool logReopen = false;         // log_reopen: SIGHUP reopens log_file by name
  bool logPasteText = true;       // log_paste_text: the submission record holds the paste's text
  uint64_t cacheSize = 67108864;  // cache_size: bytes the views' caches may hold; 0 turns them off
  enum class Offload : uint8_t { automatic, on, off };
  Offload offloadFileIo = Offload::automatic;  // offload_file_io: "auto", "true" or "false"
  std::string linkScheme = "http";  // link_scheme: "http" or "https", the scheme of the links handed out
  http::ProxyList trustedProxies;   // trusted_proxies: peers whose X-Forwarded-For names the client
  bool metrics = false;             // metrics: GET /-/metrics answers with the server's counters
};

// The process-wide settings; read-only once the server listens.
extern config pConf;

// Applies the key=value lines of `fname` to `c`. Returns the open error when the file cannot be
// opened; problems inside the file are reported on standard error and skipped, and counted in
// `complaints` when given.
Error parseConfig(const std::string& fname, config& c, size_t* complaints = nullptr);

// The seven-line text rendering of `c`.
std::string String(const config& c);

}  // namespace quippa
