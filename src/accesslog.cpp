/*
 * Turns an answered request into one line of text and hands it to a writer. AccessLog::record
 * resolves the client's address, fills an AccessFields with views of strings owned elsewhere, has
 * appendAccessLine render them, and submits the result. The rendered time and the line buffer are
 * kept per thread, so reusing them takes no lock. The quoted fields pass through appendLogEscaped,
 * while the client and the ID are appended as they are.
 */
#include "accesslog.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "http/proxies.hpp"

namespace quippa {

namespace {

// Indexed by tm_mon, which counts from 0; a fixed table keeps the names English whatever the
// locale.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One loop's stamp of the current second: localtime_r takes a process-wide lock, so each thread
// renders a second once.
struct Stamp {
  std::time_t secs = -1;
  std::string text;
};

void appendQuoted(std::string& out, std::string_view value, bool dashWhenEmpty) {
  out.push_back('"');
  if (value.empty() && dashWhenEmpty) out.push_back('-');
  else appendLogEscaped(out, value);
  out.push_back('"');
}

}  // namespace

void appendLogEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The unsigned value keeps bytes from 0x80 up out of the first test and the table indexes in
    // range: 0xC3 takes digits 12 and 3 and becomes \xC3.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 4);
    } else {
      out.push_back(ch);
    }
  }
}

void appendAccessTime(std::string& out, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff / 60;
  // The sign is taken before the split, since an offset of -30 minutes has 0 whole hours and would
  // lose it: -210 minutes prints as -0330.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  fmt::format_to(std::back_inserter(out), "[{:02d}/{}/{:04d}:{:02d}:{:02d}:{:02d} {}{:02d}{:02d}]",
                 tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, sign, offset / 60, offset % 60);
}

void appendAccessLine(std::string& out, const AccessFields& f) {
  thread_local Stamp stamp;
  // Lines of the same second reuse the text; any other second, earlier or later, renders it again.
  if (stamp.secs != f.when) {
    stamp.text.clear();
    appendAccessTime(stamp.text, f.when);
    stamp.secs = f.when;
  }
  out.append(f.client.empty() ? std::string_view("-") : f.client);
  out.append(" - - ");
  out.append(stamp.text);
  out.push_back(' ');
  appendQuoted(out, f.requestLine, false);
  // Whole milliseconds, cut rather than rounded, then split with zero padding: 1005 prints as
  // rt=1.005.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.elapsed).count();
  fmt::format_to(std::back_inserter(out), " {} {} ", f.status, f.bodyBytes);
  appendQuoted(out, f.referer, true);
  out.push_back(' ');
  appendQuoted(out, f.userAgent, true);
  out.append(" id=");
  out.append(f.id.empty() ? std::string_view("-") : f.id);
  fmt::format_to(std::back_inserter(out), " rt={}.{:03d}\n", ms / 1000, ms % 1000);
}

std::string_view hostOnly(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // "[::1]:8080" gives "::1"; without a closing bracket the address is returned whole.
    return close == std::string_view::npos ? address : address.substr(1, close - 1);
  }
  size_t colon = address.find(':');
  // One colon: IPv4 with its port; more: an IPv6 address written bare.
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& path) {
  auto [fd, err] = log::openFile(path);
  if (err) return {nullptr, err};
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<AccessLog> l(new AccessLog(path));
  l->writer_.setOutput(fd, "");
  return {std::move(l), {}};
}

void AccessLog::record(const http::Answered& a) {
  static const http::Headers kNone;
  const http::Headers& headers = a.headers ? *a.headers : kNone;
  // Must stay a named local: f.client is a view into it and is read when the line is rendered.
  const std::string client = http::clientAddress(pConf.trustedProxies, a.remoteAddr, headers);
  AccessFields f;
  f.client = hostOnly(client);
  f.when = std::chrono::system_clock::to_time_t(a.when);
  f.requestLine = a.requestLine;
  f.status = a.status;
  f.bodyBytes = a.bodyBytes;
  f.referer = headers.get("Referer");
  f.userAgent = headers.get("User-Agent");
  f.id = a.logId;
  f.elapsed = a.elapsed;
  thread_local std::string line;
  line.clear();
  appendAccessLine(line, f);
  writer_.submit(log::Level::info, a.when, line);
}

void AccessLog::reopen(std::function<void(Error)> done) { writer_.reopen(path_, std::move(done)); }

}  // namespace quippa
