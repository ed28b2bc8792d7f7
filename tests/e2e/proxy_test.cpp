// The links' scheme and the client's address behind a trusted proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// A connection to the server's port on ::1, or -1 when the host has no IPv6 loopback.
int connect6(int port) {
  // The socket family fails to open where the kernel has no IPv6, while a missing ::1 shows up
  // only at connect; both end as -1. On success the caller owns the descriptor.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over `fd` and closes it, so each descriptor serves one exchange. Shutting down the sending
// side first tells the server that no further request follows, while the reply can still be read.
std::string exchange6(int fd, std::string_view bytes) {
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}

// Returns the first run of 16 lower-case hex digits after a slash in the body, or an empty string
// when there is none, hence the callers' size checks. `body` is a named local because `m` holds
// iterators into it.
std::string linkOf(const std::string& reply) {
  std::smatch m;
  std::string body = bodyOf(reply);
  if (std::regex_search(body, m, std::regex("/([0-9a-f]{16})"))) return m[1];
  return "";
}

TEST(LinkScheme, BothAnswersCarryTheScheme) {
  Server s("server_name=paste.example.org\nlink_scheme=https\n");
  std::string plain = s.exchange(request("POST", "/", "", "paste=x"));
  std::string id = linkOf(plain);
  ASSERT_EQ(id.size(), 16u) << plain;
  EXPECT_EQ(bodyOf(plain), "https://paste.example.org/" + id + "\n");
  // With show=1 the answer is an HTML page that holds the link twice; linkOf takes the ID from the
  // href, and the comparison then requires the same ID in the text.
  std::string html = s.exchange(request("POST", "/", "", "paste=y&show=1"));
  std::string id2 = linkOf(html);
  EXPECT_EQ(bodyOf(html), fmt::format("<html><body>Link: <a href='https://paste.example.org/{}'>"
                                      "https://paste.example.org/{}</a></body></html>",
                                      id2, id2));
}

TEST(LinkScheme, BadValueIsReportedAndIgnored) {
  ScratchDir d;
  d.write("bad.cfg", "link_scheme=https\nlink_scheme=HTTPS\nbind_port=none\n");
  Outcome o = runQuippa({"quippa", "-c", "bad.cfg"}, d.path());
  // The whole of stderr is compared, so the valid first line must not be reported either.
  EXPECT_EQ(o.err, "Invalid link_scheme value HTTPS at line 2 (http or https)\n");
  EXPECT_EQ(o.exitCode, 1);  // the port, not the key

  Server s("link_scheme=HTTPS\n");
  EXPECT_TRUE(
      bodyOf(s.exchange(request("POST", "/", "", "paste=x"))).starts_with("http://localhost/"));
}

// The records naming the client, in order, with the peer's port written as PORT.
std::vector<std::string> clientRecords(const Server& s) {
  std::vector<std::string> out;
  std::string log = s.log();
  std::regex rec(R"(Received (?:new POST|GET) from (\S+?)(?: for|\n))");
  // The iterator refers to `log` and `rec` without copying them, so both must outlive the loop.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), rec); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(:\d+$)"), ":PORT"));
  }
  return out;
}

TEST(TrustedProxies, TheClientComesFromForwardedForOnlyBehindATrustedPeer) {
  // Every address of the host, so that IPv4 peers arrive IPv4-mapped and ::1 can connect.
  Server s("bind_addr=::\ntrusted_proxies= 127.0.0.0/8 , ::1,10.0.0.0/8\n",
           [](const ScratchDir& d) { d.write("tmpl/paste.html", "<html>{{.Title}}</html>\n"); });
  std::string id =
      linkOf(s.exchange(request("POST", "/", "X-Forwarded-For: 203.0.113.7\r\n", "paste=a")));
  ASSERT_EQ(id.size(), 16u);
  struct Case {
    std::string target;
    std::string headers;
    std::string client;
  } cases[] = {
      {"/" + id, "X-Forwarded-For: 198.51.100.1, 203.0.113.8\r\n", "203.0.113.8"},
      {"/" + id + "/raw",
       "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.9 , 10.0.0.5\r\n",
       "203.0.113.9"},
      {"/" + id + "/text", "X-Forwarded-For: 10.0.0.6,127.0.0.1\r\n",
       "10.0.0.6"},  // all trusted: the leftmost
      {"/" + id, "X-Forwarded-For: 2001:db8::1\r\n", "[2001:db8::1]"},
      {"/" + id, "X-Forwarded-For: ::ffff:203.0.113.10\r\n", "203.0.113.10"},
      {"/" + id, "X-Forwarded-For: 203.0.113.11:443\r\n",
       "127.0.0.1:PORT"},  // a port: the peer stays
      {"/" + id + "/raw", "X-Forwarded-For: 203.0.113.12, unknown\r\n", "127.0.0.1:PORT"},
      {"/" + id + "/text", "", "127.0.0.1:PORT"},
  };
  // The requests run one after another, so the log keeps the order of the table.
  for (auto& c : cases) {
    ASSERT_TRUE(s.exchange(request("GET", c.target, c.headers)).starts_with("HTTP/1.1 200 OK\r\n"))
        << c.target;
  }
  // The POST that made the paste is logged too, ahead of the table's requests.
  std::vector<std::string> want = {"203.0.113.7"};
  for (auto& c : cases) want.push_back(c.client);

  if (int fd = connect6(s.port()); fd >= 0) {
    // ::1 is on the trusted list, so the header decides here; the next request has none and is
    // logged under its bracketed peer address.
    exchange6(fd, request("GET", "/" + id, "X-Forwarded-For: 203.0.113.13\r\n"));
    exchange6(connect6(s.port()), request("GET", "/" + id + "/raw"));
    want.push_back("203.0.113.13");
    want.push_back("[::1]:PORT");
  } else {
    fmt::print("IPv6 loopback unavailable: the IPv6 peer cases are skipped\n");
  }
  EXPECT_EQ(clientRecords(s), want);
}

TEST(TrustedProxies, AnUntrustedPeerIsLoggedAsToday) {
  Server s("trusted_proxies=10.0.0.0/8\n");
  std::string id =
      linkOf(s.exchange(request("POST", "/", "X-Forwarded-For: 203.0.113.7\r\n", "paste=a")));
  s.exchange(request("GET", "/" + id, "X-Forwarded-For: 203.0.113.7\r\n"));
  EXPECT_EQ(clientRecords(s), (std::vector<std::string>{"127.0.0.1:PORT", "127.0.0.1:PORT"}));
}

TEST(TrustedProxies, AGarbageEntryKeepsTheEarlierList) {
  ScratchDir d;
  // 300 does not fit in an address byte, and the message quotes the entire value, including the
  // good first entry.
  d.write("bad.cfg", "trusted_proxies=127.0.0.1, 300.1.1.1\nbind_port=none\n");
  Outcome o = runQuippa({"quippa", "-c", "bad.cfg"}, d.path());
  EXPECT_EQ(
      o.err,
      "Invalid trusted_proxies value 127.0.0.1, 300.1.1.1 at line 1 (addresses or CIDR prefixes, "
      "comma-separated)\n");

  Server s("trusted_proxies=127.0.0.1\ntrusted_proxies=127.0.0.1,garbage\n");
  (void)linkOf(s.exchange(request("POST", "/", "X-Forwarded-For: 203.0.113.7\r\n", "paste=a")));
  EXPECT_EQ(clientRecords(s), (std::vector<std::string>{"203.0.113.7"}));
}

}  // namespace
}  // namespace e2e
