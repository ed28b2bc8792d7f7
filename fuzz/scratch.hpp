#pragma once
// A private scratch directory for a fuzz target: made below $TMPDIR (or /tmp) on first use and
// removed with everything in it when the process exits.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quippa::fuzz {

inline const std::string& scratchDir(const char* name) {
  static const std::string dir = [name] {
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) std::abort();
    static const std::string* made = new std::string(t);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*made, ec);
    });
    return t;
  }();
  return dir;
}

}  // namespace quippa::fuzz
