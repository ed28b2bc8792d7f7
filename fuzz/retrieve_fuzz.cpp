// Any bytes as a paste file: retrieve must return fields that obey the read-back rules, and never
// an error for a readable file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "paste.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmed(const std::string& s) { return s.empty() || (s.front() != ' ' && s.back() != ' '); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("paste", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  auto [p, err] = quippa::retrieve(path);
  check(!err);
  for (const std::string* f : {&p.title, &p.lang}) {
    check(f->find(':') == std::string::npos && f->find('\n') == std::string::npos && trimmed(*f));
  }
  check(p.date.find('\n') == std::string::npos && trimmed(p.date));
  check(p.content.empty() || p.content.back() == '\n');
  check(p.title.size() + p.date.size() + p.lang.size() + p.content.size() <= size + 1);
  return 0;
}
