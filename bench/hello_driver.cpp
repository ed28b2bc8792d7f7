// The trivial route for load tests: every request is answered with the same 100-byte body.
// Usage: hello_driver PORT [THREADS]
#include <cstdio>
#include <string>

#include "http/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  quippa::http::ServerOptions o;
  o.threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 0;
  static const std::string body(99, 'x');
  quippa::Error err = quippa::http::listenAndServe(
      "127.0.0.1", argv[1],
      [](quippa::http::Request&) -> boost::asio::awaitable<quippa::http::Reply> {
        quippa::http::Reply r;
        r.headers.emplace_back("Content-Type", "text/plain");
        r.body = body + "\n";
        co_return r;
      },
      o);
  std::fprintf(stderr, "%s\n", err.text.c_str());
  return 1;
}
