// Rendering cost of one view without the HTTP layer: escaping the fields and filling the template
// read from disk, for 1 KiB and 16 KiB of content.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/html_escape.hpp"
#include "paste.hpp"
#include "templ.hpp"

namespace {

// Repeats a 63-byte line past `n`, then cuts to exactly `n` bytes: for 1024, 17 copies make 1071
// bytes and the last is cut short. Eight bytes of each full line are quotes, angle brackets or
// ampersands.
std::string sampleContent(size_t n) {
  const std::string line = "for (int i = 0; i < n; ++i) { if (a[i] > \"x\" && b) s += 'c'; }\n";
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

// The files the page benchmarks read, in a fresh temporary directory. Each benchmark that needs
// them holds its own function-local static, so they are written once although the library may call
// the function repeatedly, and removed at program exit.
struct Site {
  std::string dir;
  Site() {
    char tmpl[] = "/tmp/templ_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<title>{{TITLE}}</title>\n" +
                       std::string(1200, ' ') +
                       "</head>\n<body>\n<h1>{{TITLE}}</h1>\n<p>{{DATE}} "
                       "{{LANGUAGE}}</p>\n{{CONTENT}}\n</body>\n</html>\n";
    // The temporary stream closes at the end of the statement, so the template is on file before
    // anything reads it.
    std::ofstream(dir + "/paste.html") << page;
    // The sizes are part of the names (p1024, p16384) and must cover the arguments of BM_ViewWork,
    // which builds its path from them.
    for (size_t n : {1024, 16384}) {
      std::ofstream(dir + "/p" + std::to_string(n))
          << "# Title: A <benchmark> paste\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.5\n# "
             "Language: cpp\n"
          << sampleContent(n);
    }
  }
  ~Site() { std::filesystem::remove_all(dir); }
};

void escapeLoop(benchmark::State& state, const std::string& content) {
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the capacity, so once `out` has grown, later iterations measure
    // escaping rather than allocation.
    out.clear();
    quippa::htmlEscapeTo(out, content);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

// Dense: about one byte in eight to escape.
void BM_Escape(benchmark::State& state) {
  escapeLoop(state, sampleContent(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_Escape)->Arg(1024)->Arg(16384);

// Source code as people paste it, with about one byte in twenty to escape.
void BM_EscapeCode(benchmark::State& state) {
  const std::string sample =
      "#include <map>\n#include <string>\n\n// Counts the words of each line.\n"
      "std::vector<std::pair<std::string, int>> topWords(const std::vector<std::string>& lines) {\n"
      "  std::map<std::string, int> counts;\n  for (const std::string& line : lines) {\n"
      "    size_t i = 0;\n    while (i < line.size() && line[i] == ' ') ++i;\n  }\n"
      "  std::printf(\"reading '%s'\\n\", argv[1]);\n  return out;\n}\n";
  std::string content;
  while (content.size() < static_cast<size_t>(state.range(0))) content += sample;
  // The loop above adds whole samples and may overshoot; this cuts the text to the exact size,
  // possibly in mid-line.
  content.resize(static_cast<size_t>(state.range(0)));
  escapeLoop(state, content);
}
BENCHMARK(BM_EscapeCode)->Arg(1024)->Arg(16384);

void BM_TemplatePage(benchmark::State& state) {
  static Site site;
  // Escaped once, outside the timed loop; the title below is passed already escaped too, so the
  // loop measures building the page.
  std::string content = quippa::htmlEscape(sampleContent(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto [out, err] = quippa::preparePastePage("A &lt;benchmark&gt; paste",
                                               "2026-12-20 07:00:00 +0000 UTC m=+1.5", "cpp",
                                               content, site.dir, false);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_TemplatePage)->Arg(1024)->Arg(16384);

// The counterpart of BM_TemplatePage with the last argument true: only the content is given, and
// title, date, language and template directory stay empty.
void BM_BarePage(benchmark::State& state) {
  std::string content = quippa::htmlEscape(sampleContent(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto [out, err] = quippa::preparePastePage({}, {}, {}, content, {}, true);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_BarePage)->Arg(1024)->Arg(16384);

// What a template view without a cache does besides HTTP: read the paste and the template, escape
// the fields, fill the page.
void BM_ViewWork(benchmark::State& state) {
  static Site site;
  std::string file = site.dir + "/p" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto [p, err] = quippa::retrieve(file);
    quippa::FileBytes templ;
    (void)quippa::readTemplate(site.dir + "/paste.html", templ);
    // A new string each time, unlike in escapeLoop(), so growing the page's buffer is part of the
    // measured cost.
    std::string out;
    // Takes the paste as retrieved, with a raw "<benchmark>" in its title, so escaping falls
    // inside the timing.
    auto terr = quippa::appendPastePage(out, p, templ.view());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(terr);
  }
}
BENCHMARK(BM_ViewWork)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
