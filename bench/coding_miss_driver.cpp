// The time to first byte of pages missed by the view cache, with and without a content coding, and
// how late a 1 ms tick on the serving loop runs meanwhile: the real server and router on one event
// loop, a thread that posts a tick to that loop every millisecond and notes how late each runs, and
// a client thread that asks each paste four times on fresh connections (the misses until the cache
// keeps the page and its coded form, then a hit), alternating paste by paste between no
// "Accept-Encoding" and ACCEPT. Prints per step and mode the median and highest time to first byte
// and the latest tick while those requests were under way, and the ratios coded/identity.
//   coding_miss_driver CONFIG ACCEPT ID...   (an even number of IDs: half for each mode)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "config.hpp"
#include "http/server.hpp"
#include "metrics.hpp"
#include "routes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Requests per paste: a paste missed for the first time keeps nothing, the next miss keeps the
// paste, the one after the page (and its coded form); then hits.
constexpr int kSteps = 4;

std::atomic<int64_t> latestTickUs{0};  // the latest tick since the client last took it

void noteLateness(int64_t us) {
  int64_t seen = latestTickUs.load(std::memory_order_relaxed);
  while (us > seen && !latestTickUs.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

struct Sample {
  double ttfbUs = 0;
  double tickUs = 0;  // the latest tick from the request's start to a millisecond after its end
  size_t bytes = 0;
  std::string coding;  // its Content-Encoding
};

// One GET of `path` on a fresh connection to `port`, read to its end.
Sample get(unsigned short port, const std::string& path, const std::string& accept) {
  Sample s;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!accept.empty()) req += "Accept-Encoding: " + accept + "\r\n";
  req += "\r\n";
  latestTickUs.store(0, std::memory_order_relaxed);
  auto t0 = Clock::now();
  (void)!::write(fd, req.data(), req.size());
  char buf[65536];
  bool first = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (first) {
      s.ttfbUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      std::string_view head(buf, static_cast<size_t>(n));
      size_t at = head.find("\r\nContent-Encoding: ");
      if (at != std::string_view::npos) {
        head.remove_prefix(at + 20);
        s.coding = std::string(head.substr(0, head.find('\r')));
      }
    }
    first = false;
    s.bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.tickUs = static_cast<double>(latestTickUs.load(std::memory_order_relaxed));
  return s;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2) {
    std::fprintf(stderr, "usage: %s CONFIG ACCEPT ID... (an even number of IDs)\n", argv[0]);
    return 2;
  }
  using quippa::pConf;
  (void)quippa::parseConfig(argv[1], pConf);
  int logFd = ::open(pConf.logFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return 1;
  quippa::log::setOutput(logFd, "[quippa]: ");
  const std::string accept = argv[2];
  std::vector<std::string> ids(argv + 3, argv + argc);

  quippa::Metrics counters(1);
  const quippa::http::Router routes = quippa::buildRoutes(counters);
  quippa::http::ServerOptions o;
  o.threads = 1;
  std::atomic<bool> done{false};
  std::thread ticker, client;
  std::function<void()> stopServer;
  quippa::http::Serving serving;
  std::atomic<unsigned short> port{0};
  o.onServing = [&](const quippa::http::Serving& s) {
    serving = s;
    // A tick due every millisecond, posted to the loop when due; it notes how late it runs.
    ticker = std::thread([&] {
      auto due = Clock::now();
      while (!done.load()) {
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
        serving.post(0, [due] {
          noteLateness(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count());
        });
      }
    });
  };
  o.onListening = [&](unsigned short p, std::function<void()> stop) {
    stopServer = std::move(stop);
    port = p;
    client = std::thread([&] {
      // steps[mode][step]: mode 0 identity, 1 coded; steps first miss, filling miss, hit.
      std::vector<Sample> steps[2][kSteps];
      for (size_t i = 0; i < ids.size(); ++i) {
        int mode = static_cast<int>(i % 2);
        for (int step = 0; step < kSteps; ++step) {
          steps[mode][step].push_back(get(port, "/" + ids[i], mode ? accept : ""));
          // A thorough coding runs on the pool: let it land before the next request.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      }
      const char* names[kSteps] = {"1st request", "2nd request", "3rd request", "4th request"};
      std::printf(
          "%zu pastes per mode; times in microseconds; latest tick: lateness of a 1 ms tick on the "
          "loop\n",
          ids.size() / 2);
      std::printf("%-13s %-9s %-5s %9s %9s %9s %9s %9s\n", "step", "mode", "sent", "bytes",
                  "ttfb med", "ttfb max", "tick med", "tick max");
      for (int step = 0; step < kSteps; ++step) {
        double ttfb[2], tickMax[2];
        for (int mode = 0; mode < 2; ++mode) {
          std::vector<double> t, k;
          for (const Sample& s : steps[mode][step]) {
            t.push_back(s.ttfbUs);
            k.push_back(s.tickUs);
          }
          ttfb[mode] = medianOf(t);
          tickMax[mode] = maxOf(k);
          const Sample& one = steps[mode][step].front();
          std::printf("%-13s %-9s %-5s %9zu %9.0f %9.0f %9.0f %9.0f\n", names[step],
                      mode ? "coded" : "identity", one.coding.empty() ? "-" : one.coding.c_str(),
                      one.bytes, medianOf(t), maxOf(t), medianOf(k), maxOf(k));
        }
        std::printf(
            "%-13s coded/identity: ttfb (medians) %.2fx, latest tick %.0f us against %.0f us\n",
            names[step], ttfb[1] / ttfb[0], tickMax[1], tickMax[0]);
      }
      std::fflush(stdout);
      done = true;
      stopServer();
    });
  };
  quippa::Error err = quippa::http::listenAndServe(
      pConf.bindAddr, pConf.bindPort,
      [&routes](quippa::http::Request& req) { return routes.serve(req); }, o);
  done = true;
  if (ticker.joinable()) ticker.join();
  if (client.joinable()) client.join();
  if (err) std::fprintf(stderr, "%s\n", err.text.c_str());
  return err ? 1 : 0;
}
