// The paste page from any template and fields. Input: one flag byte (bit 0: the bare page), then
// the template, title, date, language and content separated by 0xFF bytes. The page must equal the
// one a plain model builds (each placeholder replaced in turn over the whole text, the title
// first), unless a step of the model passes pageLimit of the inputs: then, and only then, the page
// is refused as too large, whatever the placeholders. The bare page never reads the template.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scratch.hpp"
#include "templ.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The model stops building past this size (a cascade of placeholders grows pages without bound);
// such a page is past any limit the fuzzer's small inputs give.
constexpr size_t kModelLimit = size_t{4} << 20;

// `text` with every `ph` replaced by `val`, left to right without overlaps, `peak` raised to the
// result's size; false when the result would pass kModelLimit.
bool replaceAll(std::string& text, std::string_view ph, std::string_view val, uint64_t& peak) {
  size_t hits = 0;
  for (size_t at = text.find(ph); at != std::string::npos; at = text.find(ph, at + ph.size())) {
    ++hits;
  }
  uint64_t size = text.size() - hits * ph.size() + uint64_t{hits} * val.size();
  if (size > peak) peak = size;
  if (size > kModelLimit) return false;
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(ph, at)) != std::string::npos; at = hit + ph.size()) {
    out.append(text, at, hit - at).append(val);
  }
  out.append(text, at);
  text = std::move(out);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view field[5];  // template, title, date, language, content
  for (auto& f : field) {
    size_t cut = in.find('\xFF');
    f = in.substr(0, cut);
    in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 1);
  }
  auto [templ, title, date, lang, content] = field;

  const std::string& dir = quippa::fuzz::scratchDir("templ-fuzz");
  int fd = ::open((dir + "/paste.html").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0 && ::write(fd, templ.data(), templ.size()) == static_cast<ssize_t>(templ.size()));
  ::close(fd);

  // The code block, the same for the bare page and every "{{CONTENT}}".
  std::string block = quippa::formatRaw(content, raw ? "" : lang);
  std::string model;
  uint64_t peak = 0;
  // The paste file these fields make (its three header lines, 34 bytes) and the template.
  const uint64_t limit = quippa::pageLimit(34 + title.size() + date.size() + lang.size() +
                                           content.size() + templ.size());
  bool tooLarge = false;
  if (raw) {
    model = "<html>\n<head>\n</head>\n<body>\n" + block + "</body>\n</html>";
  } else {
    model = templ;
    bool built = replaceAll(model, "{{TITLE}}", title, peak) &&
                 replaceAll(model, "{{DATE}}", date, peak) &&
                 replaceAll(model, "{{LANGUAGE}}", lang, peak) &&
                 replaceAll(model, "{{CONTENT}}", block, peak);
    tooLarge = peak > limit;
    if (!built && !tooLarge) return 0;  // inputs too large for the model to follow
  }

  auto [page, err] =
      quippa::preparePastePage(title, date, lang, content, raw ? dir + "/none" : dir, raw);
  if (tooLarge) {
    check(err.text == "page too large" && page.empty());
  } else {
    check(!err && page == model && page.size() <= limit);
  }

  // A template that cannot be read fails, with the text the view answers with.
  if (!raw) {
    auto [none, noneErr] =
        quippa::preparePastePage(title, date, lang, content, dir + "/none", false);
    check(noneErr.text == "Error opening template file" && none.empty());
  }
  return 0;
}
