// quippa-takedown: the operator's command that takes pastes down (their files and the nginx
// recipe's cached answers for them). The server never deletes a paste.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "takedown.hpp"

namespace {

// The recipe's cache (contrib/nginx.conf's proxy_cache_path).
constexpr std::string_view kDefaultCache = "/var/lib/nginx/quippa";

constexpr std::string_view kUsage =
    "Usage: quippa-takedown [-c FILE] [--nginx-cache DIR] ID...\n"
    "Removes each paste ID (16 digits 0-9a-f) from the paste_dir that the configuration FILE\n"
    "(default /etc/quippa/quippa.cfg) names, and the answers for /ID, /ID/raw, /ID/text and\n"
    "/ID/json that nginx's cache DIR (default /var/lib/nginx/quippa) holds.\n";

void say(FILE* to, const std::string& text) { std::fwrite(text.data(), 1, text.size(), to); }

struct Args {
  std::string confFile = "/etc/quippa/quippa.cfg";
  std::string cacheDir{kDefaultCache};
  std::vector<std::string> ids;
};

// The command line read into `args`: -1 to go on, otherwise the status to exit with.
int parseArgs(int argc, char** argv, Args& args) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option's value, after "=" or as the next argument; false when there is none.
    auto value = [&](std::string_view name, std::string& into) {
      if (a.size() > name.size()) {
        into = a.substr(name.size() + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      args.ids.emplace_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "-h" || a == "--help") {
      say(stdout, std::string(kUsage));
      return 0;
    } else if (a == "-c" || a.starts_with("-c=")) {
      ok = value("-c", args.confFile);
    } else if (a == "--nginx-cache" || a.starts_with("--nginx-cache=")) {
      ok = value("--nginx-cache", args.cacheDir);
    } else {
      say(stderr, fmt::format("quippa-takedown: unknown option {}\n", a));
      ok = false;
    }
    if (!ok) {
      say(stderr, std::string(kUsage));
      return 2;
    }
  }
  if (args.ids.empty() || args.confFile.empty() || args.cacheDir.empty()) {
    say(stderr, std::string(kUsage));
    return 2;
  }
  return -1;
}

// Takes paste `id` down: its file from `pasteDir`, then its answers from the cache when there is
// one. False when anything failed or was refused.
bool takeDown(const std::string& id, const std::string& pasteDir, const std::string& cacheDir,
              bool haveCache) {
  if (!quippa::isPasteId(id)) {
    say(stderr, fmt::format("refused {}: not a paste ID (16 digits 0-9a-f)\n", id));
    return false;
  }
  bool ok = true;
  if (quippa::Error err = quippa::removePaste(pasteDir, id)) {
    say(stderr, fmt::format("{}: {}\n", id, err.text));
    ok = false;
    // A file that is not there any more may still be cached; anything else is left alone.
    if (err.code != ENOENT) return false;
  } else {
    say(stdout, fmt::format("{}: removed {}/{}\n", id, pasteDir, id));
  }
  if (!haveCache) return ok;
  quippa::CachePurge purge = quippa::purgeCache(cacheDir, id);
  for (const auto& e : purge.removed) {
    say(stdout, fmt::format("{}: purged {} (KEY: {})\n", id, e.path, e.key));
  }
  if (purge.removed.empty() && !purge.err) {
    say(stdout, fmt::format("{}: nothing cached in {}\n", id, cacheDir));
  }
  if (purge.err) {
    say(stderr, fmt::format("{}: purging {}: {}\n", id, cacheDir, purge.err.text));
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (int status = parseArgs(argc, argv, args); status >= 0) return status;

  // Read as the server reads it; a file that cannot be read is an error here, where the server
  // would run on the defaults.
  quippa::config conf;
  size_t complaints = 0;
  if (quippa::Error err = quippa::parseConfig(args.confFile, conf, &complaints)) {
    say(stderr, fmt::format("quippa-takedown: {}\n", err.text));
    return 1;
  }
  const std::string& pasteDir = conf.pasteDir;
  if (!pasteDir.starts_with("/")) {
    // The server resolves it against its working directory (the unit's WorkingDirectory=).
    std::error_code ec;
    say(stdout, fmt::format("paste_dir {} is relative: taken from {}\n", pasteDir,
                            std::filesystem::current_path(ec).string()));
  }
  const bool haveCache = ::access(args.cacheDir.c_str(), F_OK) == 0;
  if (!haveCache) say(stdout, fmt::format("no nginx cache at {}: none purged\n", args.cacheDir));

  int status = 0;
  for (const std::string& id : args.ids) {
    if (!takeDown(id, pasteDir, args.cacheDir, haveCache)) status = 1;
  }
  return status;
}
