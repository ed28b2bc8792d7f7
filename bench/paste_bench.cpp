// retrieve() of a 4 KiB paste with the file in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "config.hpp"
#include "paste.hpp"

namespace {

void BM_Retrieve4KiB(benchmark::State& state) {
  // mkdtemp() replaces the X's in place, so `dir` holds the real directory name afterwards.
  std::string dir = std::filesystem::temp_directory_path() / "paste_bench.XXXXXX";
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string content;
  // The 54-byte line is added until 4032 bytes are reached: 75 copies, 4050 bytes.
  while (content.size() < 4096 - 64)
    content += "    for (int i = 0; i < n; ++i) sum += values[i] * 2;\n";
  quippa::log::setOutput(::open("/dev/null", O_WRONLY | O_CLOEXEC), "");
  quippa::Store pastes;
  auto [id, err] =
      pastes.store("bench", "2026-12-20 07:00:00 +0000 UTC m=+1.000000001", content, dir, "c++");
  if (err) {
    state.SkipWithError(err.text.c_str());
    return;
  }
  // pastePath() is given only the id, so the directory is set in the global configuration before
  // the call.
  quippa::pConf.pasteDir = dir;
  std::string path = quippa::pastePath(id);
  for (auto _ : state) {
    auto p = quippa::retrieve(path);
    benchmark::DoNotOptimize(p);
  }
  // Counts the 4050 content bytes per iteration, not the size of the stored file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Retrieve4KiB);

}  // namespace

BENCHMARK_MAIN();
