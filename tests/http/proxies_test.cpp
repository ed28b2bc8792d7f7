/*
 * Covers the list of trusted proxies and the choice of client address that depends on it. The
 * first tests settle which list texts parse and which addresses a list contains, with IPv4-mapped
 * IPv6 addresses treated as IPv4 throughout. The last one uses such a list to walk X-Forwarded-For
 * from right to left, passing over trusted hops until it meets one that is not trusted.
 */
#include "http/proxies.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

// Parses a list the test expects to be valid. EXPECT is used because the ASSERT macros return
// without a value and so do not work in a function that returns one.
ProxyList list(std::string_view text) {
  auto [l, err] = ProxyList::parse(text);
  EXPECT_FALSE(err) << text << ": " << err.text;
  return l;
}

// A blank text is an empty list, but an empty entry between or beside commas is an error. Lengths
// take no sign or leading zero. A mapped IPv4 entry allows 32 at most, which is why
// "::ffff:0:0/96" fails. The entry with a NUL gives its size of 9 explicitly, or the view would
// end at the NUL.
TEST(ProxyList, ParsesAddressesAndPrefixes) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {" 127.0.0.1 ,\t::1 ", true},
      {"10.0.0.0/8,fd00::/8", true},
      {"0.0.0.0/0", true},
      {"::/0", true},
      {"1.2.3.4/32,::1/128", true},
      {"   ", true},
      {"", true},
      {"1.2.3.4/33", false},
      {"::1/129", false},
      {"1.2.3.4/", false},
      {"1.2.3.4/08", false},
      {"1.2.3.4/-1", false},
      {"1.2.3.4,", false},
      {",1.2.3.4", false},
      {"1.2.3.4,,::1", false},
      {"localhost", false},
      {"[::1]", false},
      {"1.2.3.4:80", false},
      {"fe80::1%lo", false},
      {"1.2.3", false},
      {"1.2.3.4 5.6.7.8", false},
      {"256.1.1.1", false},
      {std::string_view("1.2.3.4\0x", 9), false},
      {"::ffff:10.0.0.0/32", true},
      {"::ffff:10.0.0.0/33", false},
      {"::ffff:0:0/96", false},
  };
  for (auto& c : cases) EXPECT_EQ(!ProxyList::parse(c.text).err, c.ok) << c.text;
}

TEST(ProxyList, MatchesByPrefixAcrossFamilies) {
  ProxyList l = list("10.0.0.0/8,192.168.1.128/25,2001:db8::/32,::1,172.16.5.4/12");
  struct Case {
    std::string_view addr;
    bool in;
  } cases[] = {
      {"10.255.1.2", true},
      {"11.0.0.1", false},
      {"192.168.1.128", true},
      {"192.168.1.127", false},
      {"2001:db8:1::5", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:10.1.1.1", true},  // an IPv4-mapped peer is matched as IPv4
      {"172.31.255.255", true},   // host bits of an entry are ignored
      {"172.32.0.0", false},
  };
  // The parsed address is dereferenced unchecked, so the table may hold valid addresses only.
  for (auto& c : cases) EXPECT_EQ(l.contains(*parseIpAddress(c.addr)), c.in) << c.addr;
  // An IPv4-mapped entry's length counts in IPv4 bits after its 96-bit prefix.
  ProxyList mapped = list("::ffff:10.0.0.0/8,::ffff:192.0.2.1");
  for (auto [addr, in] : {std::pair{"10.200.0.1", true},
                          {"11.0.0.1", false},
                          {"203.0.113.9", false},
                          {"192.0.2.1", true},
                          {"192.0.2.2", false},
                          {"::1", false},
                          {"2001:db8::1", false}}) {
    EXPECT_EQ(mapped.contains(*parseIpAddress(addr)), in) << addr;
  }
  // A length of zero matches all of IPv4 but nothing of IPv6: the family must agree before bits
  // are compared.
  EXPECT_TRUE(list("0.0.0.0/0").contains(*parseIpAddress("203.0.113.9")));
  EXPECT_FALSE(list("0.0.0.0/0").contains(*parseIpAddress("2001:db8::1")));
}

TEST(ClientAddress, ChoosesTheRightmostUntrustedHop) {
  ProxyList trusted = list("127.0.0.1,::1,10.0.0.0/8");
  struct Case {
    std::string_view peer;
    std::vector<std::string_view> fields;  // X-Forwarded-For values, in order
    std::string_view client;
  } cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {"203.0.113.7"}, "203.0.113.7"},
      {"127.0.0.1:5000", {" 198.51.100.1 , 203.0.113.7 ,10.0.0.2"}, "203.0.113.7"},
      {"127.0.0.1:5000", {"198.51.100.1", "203.0.113.7, 10.1.1.1"}, "203.0.113.7"},
      {"127.0.0.1:5000", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},  // all trusted: the leftmost
      {"[::1]:5000", {"2001:db8::7"}, "[2001:db8::7]"},
      {"[::1]:5000", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1:5000", {"garbage, 203.0.113.7"}, "203.0.113.7"},  // left of the client: not read
      {"127.0.0.1:5000", {"203.0.113.7, garbage"}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {"203.0.113.7:4444"}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {"[2001:db8::7]"}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {"fe80::1%eth0"}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {""}, "127.0.0.1:5000"},
      {"198.51.100.50:5000", {"203.0.113.7"}, "198.51.100.50:5000"},  // untrusted peer
      {"10.9.9.9:80", {"203.0.113.7"}, "203.0.113.7"},
      // The walk crosses from one field into the one before it.
      {"127.0.0.1:5000", {"198.51.100.1, 10.0.0.5", "10.0.0.2"}, "198.51.100.1"},
      {"127.0.0.1:5000", {"10.0.0.7", "10.0.0.3 ,10.0.0.4"}, "10.0.0.7"},
      {"127.0.0.1:5000", {"203.0.113.7", ""}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {"203.0.113.7,"}, "127.0.0.1:5000"},
      {"127.0.0.1:5000", {",10.0.0.3"}, "127.0.0.1:5000"},
  };
  for (auto& c : cases) {
    Headers h;
    h.list.emplace_back("Host", "x");
    // Each value becomes a field of its own, in order, and the lower-case name shows that lookup
    // ignores case.
    for (auto f : c.fields) h.list.emplace_back("x-forwarded-for", f);
    EXPECT_EQ(clientAddress(trusted, c.peer, h), c.client)
        << c.peer << " " << (c.fields.empty() ? "" : c.fields[0]);
  }
  Headers h;
  h.list.emplace_back("X-Forwarded-For", "203.0.113.7");
  // An empty list trusts nobody, so the header is ignored even from a loopback peer.
  EXPECT_EQ(clientAddress(ProxyList{}, "127.0.0.1:5000", h), "127.0.0.1:5000");
}

}  // namespace
}  // namespace quippa::http
