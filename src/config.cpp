#include "config.hpp"

#include <fcntl.h>

#include <cassert>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>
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
  while (i < line.size() &&
         ((line[i] >= 'a' && line[i] <= 'z') || line[i] == '_' || line[i] == ' '))
    ++i;
  return i > 0 && i < line.size() && line[i] == '=';
}

// Digits only, no sign, blanks or prefix, at most `digits` of them, and at most `max`.
bool parseNumber(std::string_view s, size_t digits, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > digits) return false;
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

// Complaints reported by every parse so far, and the first of the parse under way; parses run one
// at a time, at start-up.
size_t complaintsReported = 0;
std::string firstComplaint;

void report(const std::string& text) {
  if (firstComplaint.empty()) firstComplaint = text.substr(0, text.find_last_not_of('\n') + 1);
  ++complaintsReported;
  log::toStderr(log::Level::warn, text);
}

}  // namespace

// A parser sets its key's field from the value text, untrimmed, and returns false (leaving the
// field as it was) when the value is bad; `expected` ends the report of a bad value, with the
// key's bound for "{}".
struct ConfigParser {
  bool (*set)(const ConfigKey& key, std::string_view value, config& c);
  std::string_view expected;
};

namespace {

template <class T>
T& fieldOf(const ConfigKey& key, config& c) {
  return c.*std::get<T config::*>(key.field);
}

// Any of the unsigned fields, numbers of at most `digits` digits.
template <size_t digits>
bool setNumber(const ConfigKey& key, std::string_view value, config& c) {
  uint64_t v = 0;
  if (!parseNumber(value, digits, key.bound, v)) return false;
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(c.*field)>;
        if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
          c.*field = static_cast<T>(v);
        }
      },
      key.field);
  return true;
}

// The first eight keys' texts lose blanks, tabs and double quotes at both ends, and any text goes.
bool setText(const ConfigKey& key, std::string_view value, config& c) {
  fieldOf<std::string>(key, c) = trim(value, " \t\"");
  return true;
}

bool setSwitch(const ConfigKey& key, std::string_view value, config& c) {
  if (value != "true" && value != "false") return false;
  fieldOf<bool>(key, c) = value == "true";
  return true;
}

bool setScheme(const ConfigKey& key, std::string_view value, config& c) {
  if (value != "http" && value != "https") return false;
  fieldOf<std::string>(key, c) = value;
  return true;
}

bool setOffload(const ConfigKey& key, std::string_view value, config& c) {
  auto& field = fieldOf<config::Offload>(key, c);
  if (value == "auto") field = config::Offload::automatic;
  else if (value == "true") field = config::Offload::on;
  else if (value == "false") field = config::Offload::off;
  else return false;
  return true;
}

bool setProxies(const ConfigKey& key, std::string_view value, config& c) {
  auto [list, err] = http::ProxyList::parse(value);
  if (err) return false;
  fieldOf<http::ProxyList>(key, c) = std::move(list);
  return true;
}

// max_size keeps its first reader's rule of at most five digits, so "000001" is refused; the
// other numbers take up to twenty.
constexpr ConfigParser kText{setText, ""};
constexpr ConfigParser kShortNumber{setNumber<5>, "max: {}"};
constexpr ConfigParser kNumber{setNumber<20>, "max: {}"};
constexpr ConfigParser kSwitch{setSwitch, "true or false"};
constexpr ConfigParser kScheme{setScheme, "http or https"};
constexpr ConfigParser kOffload{setOffload, "auto, true or false"};
constexpr ConfigParser kProxies{setProxies, "addresses or CIDR prefixes, comma-separated"};

constexpr uint64_t kMaxSeconds = 3600;

// The keys, in the order of the README's table. A key's default is written
// as the file would write it; `config` starts with these.
constexpr ConfigKey kKeys[] = {
    // name             parser         bound        default       field
    {"server_name", &kText, 0, "localhost", &config::serverName},
    {"bind_addr", &kText, 0, "0.0.0.0", &config::bindAddr},
    {"bind_port", &kText, 0, "8000", &config::bindPort},
    {"paste_dir", &kText, 0, "./pastes", &config::pasteDir},
    {"templ_dir", &kText, 0, "./tmpl", &config::templDir},
    {"static_dir", &kText, 0, "", &config::staticDir},
    {"max_size", &kShortNumber, 65535, "4096", &config::maxSize},
    {"log_file", &kText, 0, "./quippa.log", &config::logFile},
    {"shutdown_timeout", &kNumber, kMaxSeconds, "0", &config::shutdownTimeout},
    {"log_reopen", &kSwitch, 0, "false", &config::logReopen},
    {"log_paste_text", &kSwitch, 0, "true", &config::logPasteText},
    {"offload_file_io", &kOffload, 0, "auto", &config::offloadFileIo},
    {"cache_size", &kNumber, 4294967295u, "67108864", &config::cacheSize},
    {"header_timeout", &kNumber, kMaxSeconds, "60", &config::headerTimeout},
    {"idle_timeout", &kNumber, kMaxSeconds, "120", &config::idleTimeout},
    {"body_timeout", &kNumber, kMaxSeconds, "60", &config::bodyTimeout},
    {"send_timeout", &kNumber, kMaxSeconds, "60", &config::sendTimeout},
    {"link_scheme", &kScheme, 0, "http", &config::linkScheme},
    {"trusted_proxies", &kProxies, 0, "", &config::trustedProxies},
    {"metrics", &kSwitch, 0, "false", &config::metrics},
    {"access_log", &kText, 0, "", &config::accessLog},
    {"post_rate", &kNumber, 1000000, "0", &config::postRate},
    {"post_burst", &kNumber, 1000000, "0", &config::postBurst},
    {"standard_http", &kSwitch, 0, "false", &config::standardHttp},
    {"html_not_found", &kSwitch, 0, "false", &config::htmlNotFound},
    {"view_max_age", &kNumber, 31536000, "0", &config::viewMaxAge},
};

// Each parser sets one kind of field, and a number's bound fits its field.
constexpr bool fits(const ConfigKey& key) {
  const ConfigParser* p = key.parser;
  if (p == &kText || p == &kScheme) return std::holds_alternative<std::string config::*>(key.field);
  if (p == &kSwitch) return std::holds_alternative<bool config::*>(key.field);
  if (p == &kOffload) return std::holds_alternative<config::Offload config::*>(key.field);
  if (p == &kProxies) return std::holds_alternative<http::ProxyList config::*>(key.field);
  if (p != &kNumber && p != &kShortNumber) return false;
  return std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(std::declval<config&>().*field)>;
        if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
          return key.bound <= std::numeric_limits<T>::max();
        } else {
          return false;
        }
      },
      key.field);
}

constexpr bool allFit() {
  for (const ConfigKey& key : kKeys) {
    if (!fits(key)) return false;
  }
  return true;
}
static_assert(allFit(), "a configuration key's parser does not fit its field or bound");

const ConfigKey* findKey(std::string_view name) {
  for (const ConfigKey& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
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

  const ConfigKey* k = findKey(key);
  if (k == nullptr) {
    report(fmt::format("Error reading config file {} at line {}: unknown variable '{}'\n", fname,
                       lineNo, rawKey));
  } else if (!k->parser->set(*k, rawValue, c)) {
    report(fmt::format("Invalid {} value {} at line {} ({})\n", key, rawValue, lineNo,
                       fmt::format(fmt::runtime(k->parser->expected), k->bound)));
  }
}

}  // namespace

config::config() {
  for (const ConfigKey& key : kKeys) {
    [[maybe_unused]] bool ok = key.parser->set(key, key.defaultValue, *this);
    assert(ok);
  }
}

std::span<const ConfigKey> configKeys() { return kKeys; }

Error parseConfig(const std::string& fname, config& c, size_t* complaints, std::string* first) {
  const size_t before = complaintsReported;
  firstComplaint.clear();
  if (complaints) *complaints = 0;
  if (first) first->clear();
  auto [fd, err] = openFile(fname, O_RDONLY);
  if (err) return err;
  LineReader reader(fd.get());
  std::string line;
  size_t lineNo = 0;
  while (reader.next(line)) applyLine(fname, ++lineNo, line, c);
  if (complaints) *complaints = complaintsReported - before;
  if (first) *first = firstComplaint;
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
