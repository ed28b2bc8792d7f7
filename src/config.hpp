#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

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
};

// The process-wide settings; read-only once the server listens.
extern config pConf;

// Applies the key=value lines of `fname` to `c`. Returns the open error when the file cannot be
// opened; problems inside the file are reported on standard error and skipped.
Error parseConfig(const std::string& fname, config& c);

// The seven-line text rendering of `c`.
std::string String(const config& c);

}  // namespace quippa
