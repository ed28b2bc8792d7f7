#include "config.hpp"

#include <fcntl.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"

namespace quippa {

config pConf;

namespace {

// "^([a-z_ ]+)=.*": one or more of a-z, "_" and blank from column 1, then "=".
bool isAssignment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || line[i] == '_' || line[i] == ' ')) ++i;
  return i > 0 && i < line.size() && line[i] == '=';
}

// A strict unsigned 16-bit decimal: digits only, no sign, blanks or prefix.
bool parseU16(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// A decimal number of at most `max`, written like max_size: digits only, no sign, blanks or prefix.
bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

void report(const std::string& text) { log::toStderr(log::Level::warn, text); }

template <class T>
void setNumber(std::string_view key, std::string_view value, size_t lineNo, uint64_t max, T& field) {
  uint64_t v = 0;
  if (parseNumber(value, max, v)) field = static_cast<T>(v);
  else report(fmt::format("Invalid {} value {} at line {} (max: {})\n", key, value, lineNo, max));
}

void setSwitch(std::string_view key, std::string_view value, size_t lineNo, bool& field) {
  if (value == "true") field = true;
  else if (value == "false") field = false;
  else report(fmt::format("Invalid {} value {} at line {} (true or false)\n", key, value, lineNo));
}

// The keys added to the original eight; false when `key` is none of them. Values come untrimmed,
// as max_size's does.
bool applyExtraKey(std::string_view key, std::string_view value, size_t lineNo, config& c) {
  constexpr uint64_t kMaxSeconds = 3600;
  if (key == "header_timeout") setNumber(key, value, lineNo, kMaxSeconds, c.headerTimeout);
  else if (key == "idle_timeout") setNumber(key, value, lineNo, kMaxSeconds, c.idleTimeout);
  else if (key == "body_timeout") setNumber(key, value, lineNo, kMaxSeconds, c.bodyTimeout);
  else if (key == "send_timeout") setNumber(key, value, lineNo, kMaxSeconds, c.sendTimeout);
  else if (key == "shutdown_timeout") setNumber(key, value, lineNo, kMaxSeconds, c.shutdownTimeout);
  else if (key == "cache_size") setNumber(key, value, lineNo, 4294967295u, c.cacheSize);
  else if (key == "log_reopen") setSwitch(key, value, lineNo, c.logReopen);
  else if (key == "log_paste_text") setSwitch(key, value, lineNo, c.logPasteText);
  else if (key == "metrics") setSwitch(key, value, lineNo, c.metrics);
  else if (key == "link_scheme") {
    if (value == "http" || value == "https") c.linkScheme = value;
    else report(fmt::format("Invalid {} value {} at line {} (http or https)\n", key, value, lineNo));
  } else if (key == "trusted_proxies") {
    auto [list, err] = http::ProxyList::parse(value);
    if (!err) c.trustedProxies = std::move(list);
    else report(fmt::format("Invalid {} value {} at line {} (addresses or CIDR prefixes, comma-separated)\n", key, value, lineNo));
  }
  else if (key == "offload_file_io") {
    if (value == "auto") c.offloadFileIo = config::Offload::automatic;
    else if (value == "true") c.offloadFileIo = config::Offload::on;
    else if (value == "false") c.offloadFileIo = config::Offload::off;
    else report(fmt::format("Invalid {} value {} at line {} (auto, true or false)\n", key, value, lineNo));
  } else {
    return false;
  }
  return true;
}

void applyLine(const std::string& fname, size_t lineNo, std::string_view line, config& c) {
  if (trim(line, " \t").empty()) return;
  if (line.front() == '#') return;
  if (!isAssignment(line)) {
    report(fmt::format("Error reading config file {} at line {}: unknown statement '{}'\n", fname,
                       lineNo, line));
    return;
  }
  size_t eq1 = line.find('=');
  std::string_view rawKey = line.substr(0, eq1);
  std::string_view rest = line.substr(eq1 + 1);
  std::string_view rawValue = rest.substr(0, rest.find('='));
  std::string_view key = trim(rawKey, " \t\"");
  std::string value(trim(rawValue, " \t\""));

  if (key == "server_name") c.serverName = value;
  else if (key == "bind_addr") c.bindAddr = value;
  else if (key == "bind_port") c.bindPort = value;
  else if (key == "paste_dir") c.pasteDir = value;
  else if (key == "templ_dir") c.templDir = value;
  else if (key == "static_dir") c.staticDir = value;
  else if (key == "log_file") c.logFile = value;
  else if (key == "max_size") {
    if (!parseU16(rawValue, c.maxSize)) {
      report(fmt::format("Invalid max_size value {} at line {} (max: 65535)\n", rawValue, lineNo));
    }
  } else if (applyExtraKey(key, rawValue, lineNo, c)) {
  } else {
    report(fmt::format("Error reading config file {} at line {}: unknown variable '{}'\n", fname,
                       lineNo, rawKey));
  }
}

}  // namespace

Error parseConfig(const std::string& fname, config& c) {
  auto [fd, err] = openFile(fname, O_RDONLY);
  if (err) return err;
  LineReader reader(fd.get());
  std::string line;
  size_t lineNo = 0;
  while (reader.next(line)) applyLine(fname, ++lineNo, line, c);
  return {};
}

std::string String(const config& c) {
  return fmt::format(
      "Server name: {}\nListening on: {}:{}\npaste_dir: {}\ntempl_dir: {}\nstatic_dir: {}\n"
      "max_size: {}\nlog_file: {}\n",
      c.serverName, c.bindAddr, c.bindPort, c.pasteDir, c.templDir, c.staticDir, c.maxSize,
      c.logFile);
}

}  // namespace quippa
