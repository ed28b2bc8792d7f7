// The command line on any bytes, split at NUL bytes into the program name and its arguments. The
// outcome is running (no message), the version on standard output with status 0, or exit status 2
// with a text that ends in the usage; arguments after a "--" that parsing reached are never read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const quippa::Flags& a, const quippa::Flags& b) {
  return a.confFile == b.confFile && a.exitCode == b.exitCode && a.message == b.message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }

  quippa::Flags f = quippa::parseFlags(args, "1.0");
  const std::string program = args.empty() ? "quippa" : args[0];
  if (f.exitCode == -1) {
    check(f.message.empty());
    // Parsing ran to the end or stopped at a non-option, so what follows is not read.
    std::vector<std::string> more = args;
    if (more.empty()) more.push_back("quippa");
    more.insert(more.end(), {"--", "-h", "-c"});
    check(same(quippa::parseFlags(more, "1.0"), f));
  } else if (f.exitCode == 0) {
    check(f.toStdout && f.message.starts_with("quippa ") && f.message.ends_with("\n"));
  } else {
    check(f.exitCode == 2 && !f.toStdout);
    const std::string usage = "Usage of " + program + ":\n";
    check(f.message.find(usage) != std::string::npos &&
          f.message.ends_with("(default \"./quippa.cfg\")\n"));
  }
  return 0;
}
