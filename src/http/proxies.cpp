#include "http/proxies.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "base/ascii.hpp"

namespace quippa::http {

namespace {

constexpr std::array<uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool mapped(const std::array<uint8_t, 16>& b) {
  return std::memcmp(b.data(), kV4Mapped.data(), 12) == 0;
}

std::string_view trimBlanks(std::string_view s) { return trim(s, " \t"); }

// Appends the entries of the comma-separated list `text` to `out`, blanks around each trimmed.
void splitList(std::string_view text, std::vector<std::string_view>& out) {
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    out.push_back(trimBlanks(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// "0" to "128" without sign or leading zeros beyond a lone "0".
std::optional<unsigned> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The address of `peer` ("host:port", IPv6 in brackets).
std::optional<IpAddress> peerAddress(std::string_view peer) {
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return parseIpAddress(host);
}

}  // namespace

bool IpAddress::isV4() const { return mapped(bytes); }

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton wants a NUL-terminated text; no address is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  in_addr v4;
  if (::inet_pton(AF_INET, buf, &v4) == 1) {
    std::memcpy(a.bytes.data(), kV4Mapped.data(), 12);
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string formatIpAddress(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.isV4()) {
    ::inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  return std::string("[") + buf + "]";
}

Result<ProxyList> ProxyList::parse(std::string_view text) {
  ProxyList list;
  if (trimBlanks(text).empty()) return {std::move(list), {}};
  std::vector<std::string_view> entries;
  splitList(text, entries);
  for (std::string_view entry : entries) {
    size_t slash = entry.find('/');
    std::optional<IpAddress> addr = parseIpAddress(entry.substr(0, slash));
    if (!addr) return {{}, Error{"not an address: " + std::string(entry)}};
    // An IPv4 entry counts its length in IPv4 bits, and so does an IPv4-mapped one, after its
    // 96-bit prefix: "::ffff:10.0.0.0/8" is 10.0.0.0/8.
    const unsigned room = addr->isV4() ? 32 : 128;
    Prefix p{*addr, 128};
    if (slash != std::string_view::npos) {
      std::optional<unsigned> len = parseLength(entry.substr(slash + 1));
      if (!len || *len > room) return {{}, Error{"bad prefix length: " + std::string(entry)}};
      p.bits = *len + (128 - room);
    }
    for (unsigned i = p.bits; i < 128; ++i)
      p.addr.bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
    list.entries_.push_back(p);
  }
  return {std::move(list), {}};
}

bool ProxyList::contains(const IpAddress& a) const {
  for (const Prefix& p : entries_) {
    unsigned whole = p.bits / 8, rest = p.bits % 8;
    if (std::memcmp(a.bytes.data(), p.addr.bytes.data(), whole) != 0) continue;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
    if ((a.bytes[whole] & mask) == p.addr.bytes[whole]) return true;
  }
  return false;
}

std::string clientAddress(const ProxyList& trusted, std::string_view peer, const Headers& headers) {
  if (trusted.empty()) return std::string(peer);
  std::optional<IpAddress> from = peerAddress(peer);
  if (!from || !trusted.contains(*from)) return std::string(peer);
  // The X-Forwarded-For fields read as one list joined by commas in arrival order, walked from its
  // right end: the last field's entries first, each field's from its last comma back. Nothing is
  // gathered, so a field of a million entries costs no more memory than its bytes.
  bool any = false;
  IpAddress chosen{};
  for (auto field = headers.list.rbegin(); field != headers.list.rend(); ++field) {
    if (!iequals(field->first, "X-Forwarded-For")) continue;
    any = true;
    std::string_view rest = field->second;
    for (;;) {
      size_t comma = rest.rfind(',');
      std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
      std::optional<IpAddress> a = parseIpAddress(trimBlanks(entry));
      if (!a) return std::string(peer);  // a hop no trusted proxy wrote: nothing left of it is sure
      chosen = *a;
      if (!trusted.contains(*a)) return formatIpAddress(chosen);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return any ? formatIpAddress(chosen) : std::string(peer);
}

}  // namespace quippa::http
