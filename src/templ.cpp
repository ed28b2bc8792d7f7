#include "templ.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/fd.hpp"
#include "base/html_escape.hpp"

namespace quippa {

namespace {

constexpr std::string_view kCodeOpen = "<pre><code class=\"language-";
constexpr std::string_view kCodeMid = " line-numbers\">\n";
constexpr std::string_view kCodeClose = "</code></pre>\n";
constexpr std::string_view kBareOpen = "<html>\n<head>\n</head>\n<body>\n";
constexpr std::string_view kBareClose = "</body>\n</html>";

// How the content reaches the page: as given, or HTML-escaped on its way in, which spares a
// caller holding the unescaped text a copy of the escaped one.
enum class Escaping { asGiven, escape };

// A page may be at most kPageGrowth times its inputs (paste file and template), and never less than
// kPageFloor: placeholders inside values cascade, so a small paste could otherwise make a page of
// gigabytes. Each step's size is known before it is built, from its placeholder count.
constexpr uint64_t kPageGrowth = 16;
constexpr uint64_t kPageFloor = uint64_t{1} << 20;

// The bytes the paste file holding these fields takes: its three header lines and the content.
constexpr uint64_t kPasteHeaderBytes = 34;

size_t countOf(std::string_view text, std::string_view ph) {
  size_t hits = 0;
  for (size_t at = text.find(ph); at != std::string_view::npos; at = text.find(ph, at + ph.size()))
    ++hits;
  return hits;
}

// The length of `s` once HTML-escaped.
uint64_t escapedSize(std::string_view s) {
  uint64_t n = s.size();
  for (char c : s) {
    if (c == '&' || c == '"' || c == '\'') n += 4;
    else if (c == '<' || c == '>') n += 3;
  }
  return n;
}

// Buffers reused by every call on a thread, so that a view allocates nothing but its page. A
// buffer grown past kKeepBytes by an outsized template is released again after the call.
constexpr size_t kKeepBytes = size_t{1} << 20;

struct Scratch {
  std::string pass[2];
  std::string field[3];  // the escaped title, date and language

  void trim() {
    for (auto& p : pass) {
      if (p.capacity() > kKeepBytes) std::string().swap(p);
    }
    for (auto& f : field) {
      if (f.capacity() > kKeepBytes) std::string().swap(f);
    }
  }
};

thread_local Scratch scratch;

// The language a code block names: "text" when the paste gives none.
std::string_view codeLanguage(std::string_view lang) { return lang.empty() ? "text" : lang; }

// The code block of `content`, taken as `form` says, appended to `out`.
void appendCode(std::string& out, std::string_view content, std::string_view lang, Escaping form) {
  out.append(kCodeOpen).append(codeLanguage(lang)).append(kCodeMid);
  if (form == Escaping::escape) {
    htmlEscapeTo(out, content);
  } else {
    out.append(content);
  }
  out.append(kCodeClose);
}

// Appends `in` to `out` with every `ph` replaced by `val`, scanning left to right without overlaps.
void replaceInto(std::string& out, std::string_view in, std::string_view ph, std::string_view val) {
  size_t at = 0;
  for (size_t hit; (hit = in.find(ph, at)) != std::string_view::npos; at = hit + ph.size()) {
    out.append(in.substr(at, hit - at)).append(val);
  }
  out.append(in.substr(at));
}

// The template `text` filled with the fields, title, date and language already escaped, the
// content taken as `form` says, appended to `out`; refused past `limit` before anything is built
// (`tooLarge` then gets the size refused, and `out` is left as it was). `text` must not lie in
// s.pass.
Error fillTemplate(std::string& out, std::string_view title, std::string_view date,
                   std::string_view lang, std::string_view content, std::string_view text,
                   Escaping form, uint64_t limit, uint64_t* tooLarge, Scratch& s) {
  auto refuse = [&](uint64_t size) {
    if (tooLarge) *tooLarge = size;
    return Error{"page too large"};
  };
  // Each step rewrites the text left by the one before (so a title holding "{{DATE}}" gets the
  // date); a step whose placeholder is absent copies nothing.
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"{{TITLE}}", title}, {"{{DATE}}", date}, {"{{LANGUAGE}}", lang}};
  int next = 0;
  for (auto [ph, val] : steps) {
    size_t stepHits = countOf(text, ph);
    if (stepHits == 0) continue;
    uint64_t size = text.size() - stepHits * ph.size() + uint64_t{stepHits} * val.size();
    if (size > limit) return refuse(size);
    std::string& dst = s.pass[next];
    dst.clear();
    replaceInto(dst, text, ph, val);
    text = dst;
    next ^= 1;
  }

  // The last step writes straight into `out`, sized up front for every code block it inserts.
  constexpr std::string_view ph = "{{CONTENT}}";
  size_t hits = countOf(text, ph);
  size_t frame = kCodeOpen.size() + codeLanguage(lang).size() + kCodeMid.size() + kCodeClose.size();
  if (hits > 0) {
    // Escaping makes a byte at most five: the exact escaped size is counted only when that matters.
    uint64_t worst = form == Escaping::escape ? 5 * uint64_t{content.size()} : content.size();
    uint64_t rest = text.size() - hits * ph.size();
    if (rest + hits * (frame + worst) > limit) {
      uint64_t exact = form == Escaping::escape ? escapedSize(content) : content.size();
      if (uint64_t size = rest + hits * (frame + exact); size > limit) return refuse(size);
    }
  }
  // Escaping grows the content; a page that outgrows this guess moves only once more.
  size_t contentRoom =
      form == Escaping::escape ? content.size() + content.size() / 8 : content.size();
  out.reserve(out.size() + text.size() + hits * (frame + contentRoom - ph.size()));
  size_t at = 0;
  for (size_t hit; hits > 0 && (hit = text.find(ph, at)) != std::string_view::npos;
       at = hit + ph.size()) {
    out.append(text.substr(at, hit - at));
    appendCode(out, content, lang, form);
  }
  out.append(text.substr(at));
  return {};
}

// The page of the fields, title, date and language already escaped, the content taken as `form`
// says: the bare page when `raw`, else the template filled, refused past pageLimit(`inputBytes` +
// the template's size). `out` is left as it was on failure; `tooLarge` then gets the size refused.
Error appendPage(std::string& out, std::string_view title, std::string_view date,
                 std::string_view lang, std::string_view content, const std::string& templDir,
                 bool raw, Escaping form, uint64_t inputBytes, uint64_t* tooLarge) {
  if (raw) {
    size_t contentRoom =
        form == Escaping::escape ? content.size() + content.size() / 8 : content.size();
    out.reserve(out.size() + kBareOpen.size() + contentRoom + 64 + kBareClose.size());
    out.append(kBareOpen);
    appendCode(out, content, "", form);
    out.append(kBareClose);
    return {};
  }

  Scratch& s = scratch;
  FileBytes file;
  if (!readTemplate(templDir + "/paste.html", file)) return Error{"Error opening template file"};
  Error err = fillTemplate(out, title, date, lang, content, file.view(), form,
                           pageLimit(inputBytes + file.size), tooLarge, s);
  s.trim();
  return err;
}

// Escapes the title, date and language of `p` into s.field; returns the bytes of its paste file.
uint64_t escapeFields(const Paste& p, Scratch& s) {
  for (std::string& f : s.field) f.clear();
  htmlEscapeTo(s.field[0], p.title);
  htmlEscapeTo(s.field[1], p.date);
  htmlEscapeTo(s.field[2], p.lang);
  return kPasteHeaderBytes + p.title.size() + p.date.size() + p.lang.size() + p.content.size();
}

}  // namespace

bool readTemplate(const std::string& path, FileBytes& out, FileStamp* stamp) {
  auto [fd, err] = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (err) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (stamp) *stamp = stampOf(st);
  return readRegular(fd.get(), static_cast<uint64_t>(st.st_size), out) == 0;
}

void formatRawTo(std::string& out, std::string_view content, std::string_view lang) {
  out.reserve(out.size() + kCodeOpen.size() + codeLanguage(lang).size() + kCodeMid.size() +
              content.size() + kCodeClose.size());
  appendCode(out, content, lang, Escaping::asGiven);
}

std::string formatRaw(std::string_view content, std::string_view lang) {
  std::string out;
  formatRawTo(out, content, lang);
  return out;
}

uint64_t pageLimit(uint64_t inputBytes) {
  return inputBytes > kPageFloor / kPageGrowth ? inputBytes * kPageGrowth : kPageFloor;
}

Error appendPastePage(std::string& out, const Paste& p, std::string_view templ,
                      uint64_t* tooLarge) {
  Scratch& s = scratch;
  uint64_t inputs = escapeFields(p, s);
  Error err = fillTemplate(out, s.field[0], s.field[1], s.field[2], p.content, templ,
                           Escaping::escape, pageLimit(inputs + templ.size()), tooLarge, s);
  s.trim();
  return err;
}

void appendBarePage(std::string& out, std::string_view content) {
  (void)appendPage(out, {}, {}, {}, content, {}, true, Escaping::escape, 0,
                   nullptr);  // reads no template
}

Error buildPage(std::string& out, View view, const Paste& p, std::string_view templ,
                uint64_t* tooLarge) {
  switch (view) {
    case View::page: return appendPastePage(out, p, templ, tooLarge);
    case View::raw: appendBarePage(out, p.content); return {};
    case View::text:
    case View::json: break;
  }
  return Error{"no page for the text view"};
}

Result<std::string> preparePastePage(std::string_view title, std::string_view date,
                                     std::string_view lang, std::string_view content,
                                     const std::string& templDir, bool raw) {
  Result<std::string> r;
  uint64_t inputs = kPasteHeaderBytes + title.size() + date.size() + lang.size() + content.size();
  r.err = appendPage(r.value, title, date, lang, content, templDir, raw, Escaping::asGiven, inputs,
                     nullptr);
  return r;
}

}  // namespace quippa
