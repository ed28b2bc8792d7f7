/*
 * Reads this process's mount table and scans it line by line for a device's major:minor number,
 * taking the type from the first well-formed line that matches.
 */
#include "base/mounts.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace quippa {

std::string mountType(std::string_view mountinfo, dev_t dev) {
  // "36 35 98:0 /root /mount/point options optional-fields - type source super-options"
  const std::string want = fmt::format("{}:{}", major(dev), minor(dev));
  while (!mountinfo.empty()) {
    size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    // Without a final newline the rest is the last line; dropping all of it ends the loop.
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    // `b` and `c` enclose the third field, "98:0" in the sample line.
    if (c == std::string_view::npos || line.substr(b + 1, c - b - 1) != want) continue;
    // The number of optional fields varies, so the separator marks where the type begins.
    size_t dash = line.find(" - ", c);
    if (dash == std::string_view::npos) continue;
    std::string_view type = line.substr(dash + 3);
    return std::string(type.substr(0, type.find(' ')));
  }
  return {};
}

std::string mountTypeOf(dev_t dev) {
  auto [fd, err] = openFile("/proc/self/mountinfo", O_RDONLY);
  if (err) return {};
  std::string buf;
  size_t len = 0;
  if (readAll(fd.get(), buf, len) != 0) return {};
  return mountType(std::string_view(buf).substr(0, len), dev);
}

}  // namespace quippa
