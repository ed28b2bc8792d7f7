// Any bytes as the configuration file. Reading it never fails once the file opens; every text value
// is one trimmed line piece without "=", reading the file twice changes nothing more than reading
// it once, and the settings written back as "key=value" lines read back to the same settings.
// Problems inside the file are reported on standard error: run with -close_fd_mask=2 to keep quiet.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/lines.hpp"
#include "config.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A file in memory, rewritten for each input; its name is the path of its descriptor.
const std::string& memFile() {
  static const std::string path = [] {
    int fd = ::memfd_create("config", MFD_CLOEXEC);
    check(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void put(const std::string& text) {
  int fd = std::stoi(memFile().substr(std::string("/proc/self/fd/").size()));
  check(::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
}

bool cleanValue(const std::string& v) {
  if (v.find_first_of("=\n") != std::string::npos) return false;
  constexpr std::string_view cut = " \t\"";
  return v.empty() || (cut.find(v.front()) == std::string_view::npos &&
                       cut.find(v.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quippa::config;
  put(std::string(reinterpret_cast<const char*>(data), size));
  config c;
  check(!quippa::parseConfig(memFile(), c));
  const std::string once = quippa::String(c);

  for (const std::string* v : {&c.serverName, &c.bindAddr, &c.bindPort, &c.pasteDir, &c.templDir,
                               &c.staticDir, &c.logFile}) {
    check(cleanValue(*v));
  }

  check(!quippa::parseConfig(memFile(), c));
  check(quippa::String(c) == once);

  // Written back with "\r\n", so that a value ending in "\r" keeps it (one "\r" goes with the
  // "\n").
  const std::pair<const char*, const std::string*> keys[] = {
      {"server_name", &c.serverName}, {"bind_addr", &c.bindAddr}, {"bind_port", &c.bindPort},
      {"paste_dir", &c.pasteDir},     {"templ_dir", &c.templDir}, {"static_dir", &c.staticDir},
      {"log_file", &c.logFile}};
  std::string text = "max_size=" + std::to_string(c.maxSize) + "\r\n";
  for (auto [key, value] : keys) {
    if (value->size() + 32 > quippa::LineReader::kMaxLine) return 0;
    text.append(key).append("=").append(*value).append("\r\n");
  }
  put(text);
  config again;
  check(!quippa::parseConfig(memFile(), again));
  check(quippa::String(again) == once);
  return 0;
}
