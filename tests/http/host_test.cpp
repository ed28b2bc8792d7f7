#include "http/host.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

TEST(Host, ValidValues) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"localhost", true},
      {"localhost:8000", true},
      {"paste.example.org", true},
      {"", true},    // an empty host: what a target without authority is sent with
      {"x:", true},  // the port may be empty
      {":80", true},
      {"127.0.0.1:65535", true},
      {"999.1.2.3", true},  // not an address, but still a registered name
      {"a-b_c~d.e", true},
      {"!$&'()*+,;=", true},
      {"%41%2f", true},
      {"[::1]", true},
      {"[::1]:8000", true},
      {"[2001:db8::7]:", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[1:2:3:4:5:6:7::]", true},
      {"a b/c", false},
      {"a b", false},
      {"a/b", false},
      {"a@b", false},
      {"x:8o", false},
      {"x:80:80", false},
      {"x: 80", false},
      {"%4", false},
      {"%zz", false},
      {"a\tb", false},
      {"\xc3\xa9", false},
      {"[::1", false},
      {"::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1::2::3]", false},
      {"[::1%25eth0]", false},
      {"[v1.x]", false},
      {"[example.org]", false},
      {"[::ffff:1.2.3.256]", false},
      {"a]b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.value), c.valid) << c.value;
}

Request withHosts(unsigned version, std::vector<std::string_view> hosts) {
  Request r;
  r.version = version;
  r.headers.list.emplace_back("Accept", "*/*");
  for (std::string_view h : hosts) r.headers.list.emplace_back("hOST", h);
  return r;
}

TEST(Host, RequestNamesItsHost) {
  EXPECT_TRUE(hostAcceptable(withHosts(11, {"x"})));
  EXPECT_TRUE(hostAcceptable(withHosts(11, {""})));
  EXPECT_FALSE(hostAcceptable(withHosts(11, {})));
  EXPECT_FALSE(hostAcceptable(withHosts(11, {"x", "x"})));
  EXPECT_FALSE(hostAcceptable(withHosts(11, {"a b/c"})));
  // HTTP/1.0 may leave Host out, but what it sends must still be one valid value.
  EXPECT_TRUE(hostAcceptable(withHosts(10, {})));
  EXPECT_TRUE(hostAcceptable(withHosts(10, {"x:1"})));
  EXPECT_FALSE(hostAcceptable(withHosts(10, {"x", "y"})));
  EXPECT_FALSE(hostAcceptable(withHosts(10, {"a b"})));

  // An absolute-form target's authority takes the place of Host, whatever the fields say.
  struct Case {
    std::string_view authority;
    std::vector<std::string_view> hosts;
    bool ok;
  } cases[] = {
      {"example.org", {}, true},
      {"example.org:81", {"a b/c"}, true},
      {"[::1]:8000", {"x", "y"}, true},
      {"", {"x"}, false},
      {":80", {"x"}, false},
      {"user@example.org", {"example.org"}, false},
      {"a b", {"x"}, false},
  };
  for (const Case& c : cases) {
    Request r = withHosts(11, c.hosts);
    r.scheme = "http";
    r.host = c.authority;
    EXPECT_EQ(hostAcceptable(r), c.ok) << c.authority;
  }
}

}  // namespace
}  // namespace quippa::http
