// The settings record, its one instance pConf, and the reader of the key=value configuration file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "http/proxies.hpp"

namespace quippa {

// Every setting of the server. A record starts with the defaults of the key table (`configKeys`,
// config.cpp); `parseConfig` applies the configuration file on top of them at start-up, and
// nothing changes `pConf` afterwards.
struct config {
  config();

  std::string serverName;  // host text of the links handed out, used verbatim
  std::string bindAddr;
  std::string bindPort;
  std::string pasteDir;
  std::string templDir;
  std::string staticDir;  // also names the static files' URL prefix
  uint16_t maxSize{};     // most bytes of paste content kept
  std::string logFile;

  // Keys beyond the eight above. Numbers are written like max_size (digits only, no blanks) and
  // switches as exactly "true" or "false"; a bad value is reported and the previous one kept. None
  // of them shows in the banner or in String.
  uint32_t headerTimeout{};    // header_timeout: seconds from a request's first byte to its head
  uint32_t idleTimeout{};      // idle_timeout: seconds a kept-alive connection waits for a request
  uint32_t bodyTimeout{};      // body_timeout: longest pause, in seconds, while a body is read
  uint32_t sendTimeout{};      // send_timeout: longest time, in seconds, a reply may not progress
  uint32_t shutdownTimeout{};  // shutdown_timeout: seconds granted to requests after SIGTERM
  bool logReopen{};            // log_reopen: SIGHUP reopens log_file by name
  bool logPasteText{};         // log_paste_text: the submission record holds the paste's text
  uint64_t cacheSize{};        // cache_size: bytes the views' caches may hold; 0 turns them off
  enum class Offload : uint8_t { automatic, on, off };
  Offload offloadFileIo{};         // offload_file_io: "auto", "true" or "false"
  std::string linkScheme;          // link_scheme: "http" or "https", the scheme of the links
  http::ProxyList trustedProxies;  // trusted_proxies: peers whose X-Forwarded-For names the client
  bool metrics{};                  // metrics: GET /-/metrics answers with the server's counters
  std::string accessLog;           // access_log: the access log's path; empty: none
  uint32_t postRate{};             // post_rate: posts a minute per client; 0: no limit
  uint32_t postBurst{};            // post_burst: posts a client may make at once; 0: post_rate
  bool standardHttp{};    // standard_http: HEAD, Allow, validators and ranges on the views,
                          // JSON answers to posts that ask for them
  bool htmlNotFound{};    // html_not_found: a missing paste's 404 as a page for browsers
  uint32_t viewMaxAge{};  // view_max_age: max-age of the views' Cache-Control; 0: no-cache
};

// How a key's value is read: the parsers live in config.cpp.
struct ConfigParser;

// A setting a key sets.
using ConfigField =
    std::variant<std::string config::*, uint16_t config::*, uint32_t config::*, uint64_t config::*,
                 bool config::*, config::Offload config::*, http::ProxyList config::*>;

// One key of the configuration file: its name, the parser of its value, the largest number it
// takes (for numbers), its default as the file would write it, and the setting it sets.
struct ConfigKey {
  std::string_view name;
  const ConfigParser* parser;
  uint64_t bound;
  std::string_view defaultValue;
  ConfigField field;
};

// Every key the file may set, in one table: the defaults of `config` and the keys `parseConfig`
// knows are these.
std::span<const ConfigKey> configKeys();

// The process-wide settings; read-only once the server listens.
extern config pConf;

// Applies the key=value lines of `fname` to `c`. Returns the open error when the file cannot be
// opened; problems inside the file are reported on standard error and skipped, and counted in
// `complaints` when given; `first` gets the first one's text (without its line end), or nothing.
Error parseConfig(const std::string& fname, config& c, size_t* complaints = nullptr,
                  std::string* first = nullptr);

// The seven-line text rendering of `c`.
std::string String(const config& c);

}  // namespace quippa
