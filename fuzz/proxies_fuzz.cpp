// Any bytes as trusted proxies and X-Forwarded-For fields: the walk from the right in place gives
// the client a plain reference gives, which joins the fields, splits them into a list and walks
// that. Lines of the input: the trusted list (the default one when it does not parse), then header
// fields, those starting with "-" under another name. Seeds: fuzz/corpus/proxies.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "http/proxies.hpp"

namespace {

using namespace quippa::http;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client as the rule says it: every field joined by commas in order, split into entries, the
// rightmost not trusted (the leftmost if all are); the peer when an entry on the way is no address.
std::string reference(const ProxyList& trusted, std::string_view peer, const Headers& headers) {
  if (trusted.empty()) return std::string(peer);
  size_t colon = peer.rfind(':');
  std::string_view host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::optional<IpAddress> from = parseIpAddress(host);
  if (!from || !trusted.contains(*from)) return std::string(peer);
  std::string joined;
  bool any = false;
  for (const auto& [name, value] : headers.list) {
    if (!quippa::iequals(name, "X-Forwarded-For")) continue;
    if (any) joined += ',';
    joined += value;
    any = true;
  }
  if (!any) return std::string(peer);
  std::vector<std::string> entries;
  std::string entry;
  for (char c : joined) {
    if (c == ',') {
      entries.emplace_back(trimmed(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.emplace_back(trimmed(entry));
  IpAddress chosen{};
  for (size_t i = entries.size(); i-- > 0;) {
    std::optional<IpAddress> a = parseIpAddress(entries[i]);
    if (!a) return std::string(peer);
    chosen = *a;
    if (!trusted.contains(*a)) break;
  }
  return formatIpAddress(chosen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  auto [trusted, err] = ProxyList::parse(lines[0]);
  if (err || trusted.empty())
    trusted = ProxyList::parse("127.0.0.1,::1,10.0.0.0/8,::ffff:192.0.2.0/24").value;
  Headers headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i][0] == '-')
      headers.list.emplace_back("X-Other", lines[i].substr(1));
    else headers.list.emplace_back(i % 2 ? "X-Forwarded-For" : "x-forwarded-for", lines[i]);
  }
  for (std::string_view peer :
       {"127.0.0.1:5000", "[::1]:80", "10.1.2.3:1", "192.0.2.9:2", "203.0.113.1:3"}) {
    check(clientAddress(trusted, peer, headers) == reference(trusted, peer, headers));
  }
  return 0;
}
