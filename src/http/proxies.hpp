// The proxies a server trusts to name the client (X-Forwarded-For), and the choice of the client's
// address behind them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/request.hpp"

namespace quippa::http {

// An IP address as 16 bytes: IPv4 held IPv4-mapped (::ffff:a.b.c.d), so the two families compare
// as one.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  bool isV4() const;
  bool operator==(const IpAddress&) const = default;
};

// `text` read by inet_pton as a plain IPv4 or IPv6 address (no port, brackets or zone).
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address as inet_ntop writes it: IPv4 (IPv4-mapped ones too) dotted, IPv6 in square brackets.
std::string formatIpAddress(const IpAddress& a);

// A list of addresses and CIDR prefixes, e.g. "127.0.0.1,::1,10.0.0.0/8".
class ProxyList {
 public:
  // Parses a comma-separated list, each entry trimmed of blanks and tabs; a value of blanks only
  // is the empty list. An error when any entry is neither an address nor address/length with a
  // length in range: 0-32 for IPv4, and for IPv4-mapped IPv6 (::ffff:a.b.c.d/n,
  // counted after the 96-bit prefix), 0-128 for other IPv6.
  static Result<ProxyList> parse(std::string_view text);

  bool empty() const { return entries_.empty(); }
  bool contains(const IpAddress& a) const;

 private:
  struct Prefix {
    IpAddress addr;  // host bits cleared
    unsigned bits = 128;
  };
  std::vector<Prefix> entries_;
};

// The client's address for the records of a request from `peer` ("host:port", IPv6 in brackets,
// as Request::remoteAddr): `peer` itself unless its address is in `trusted` and the request has
// X-Forwarded-For. Then the fields are read as one list joined by commas in order, and the client
// is the rightmost entry not in `trusted` (the leftmost if all are), without a port; `peer` again
// when an entry read on the way there is not a plain address. The list is walked in place, from the
// right: nothing is allocated for it.
std::string clientAddress(const ProxyList& trusted, std::string_view peer, const Headers& headers);

}  // namespace quippa::http
