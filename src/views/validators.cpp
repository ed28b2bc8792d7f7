#include "views/validators.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "http/httpdate.hpp"

namespace quippa {

namespace {

// FNV-1a over the fields of a stamp: cheap, and the same in every process, so a restart keeps the
// tags caches hold.
struct Hasher {
  uint64_t h = 0xcbf29ce484222325u;

  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3u;
    }
  }
  void add(const FileStamp& s) {
    add(s.dev);
    add(s.ino);
    add(static_cast<uint64_t>(s.size));
    add(static_cast<uint64_t>(s.mtime.tv_sec));
    add(static_cast<uint64_t>(s.mtime.tv_nsec));
  }
};

// The entity tags of an "If-None-Match" list, each compared by `same` with its quotes; "*" matches
// any. A list that stops parsing matches nothing further.
template <class Same>
bool listMatches(std::string_view v, Same same) {
  while (!v.empty()) {
    char c = v.front();
    if (c == ' ' || c == '\t' || c == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (c == '*') return true;
    bool weak = v.starts_with("W/");
    if (weak) v.remove_prefix(2);
    if (v.empty() || v.front() != '"') return false;
    size_t close = v.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (same(v.substr(0, close + 1), weak)) return true;
    v.remove_prefix(close + 1);
  }
  return false;
}

}  // namespace

std::string entityTag(View view, const FileStamp& paste, const FileStamp* templ) {
  Hasher h;
  h.add(indexOf(view));
  h.add(paste);
  if (templ) h.add(*templ);
  return fmt::format("\"{:016x}\"", h.h);
}

Validators validatorsOf(View view, const FileStamp& paste, const FileStamp* templ) {
  Validators v;
  v.etag = entityTag(view, paste, templ);
  v.lastModified = paste.mtime.tv_sec;
  if (templ && templ->mtime.tv_sec > v.lastModified) v.lastModified = templ->mtime.tv_sec;
  return v;
}

namespace {

// Whether `tag` is `etag` or the tag of one of its coded forms (`etag` with a coding's suffix
// before the closing quote).
bool sameOrCoded(std::string_view tag, std::string_view etag) {
  if (tag == etag) return true;
  if (etag.size() < 2 || tag.size() <= etag.size() || tag.back() != '"') return false;
  if (tag.substr(0, etag.size() - 1) != etag.substr(0, etag.size() - 1)) return false;
  std::string_view suffix = tag.substr(etag.size() - 1, tag.size() - etag.size());
  return suffix == "-br" || suffix == "-zst" || suffix == "-gz";
}

// notModified, with the tag the 304 carries: the one of the request's that matched (a coded form's
// tag stays that form's), or the view's own.
bool notModified(const http::Request& req, const Validators& v, std::string& tag) {
  tag = v.etag;
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.headers.has("If-None-Match")) {
    return listMatches(req.headers.get("If-None-Match"), [&](std::string_view t, bool) {
      if (!sameOrCoded(t, v.etag)) return false;
      tag = t;
      return true;
    });
  }
  std::string_view ims = req.headers.get("If-Modified-Since");
  if (ims.empty()) return false;
  std::optional<int64_t> t = http::parseHttpDate(ims);
  return t && v.lastModified <= *t;
}

}  // namespace

bool notModified(const http::Request& req, const Validators& v) {
  std::string tag;
  return notModified(req, v, tag);
}

bool rangeApplies(const http::Request& req, const Validators& v) {
  if (!req.headers.has("If-Range")) return true;
  std::string_view ir = req.headers.get("If-Range");
  if (ir.starts_with('"')) return ir == v.etag;
  if (ir.starts_with("W/")) return false;  // a weak tag never validates a range
  std::optional<int64_t> t = http::parseHttpDate(ir);
  return t && *t == v.lastModified;
}

bool validate(http::Reply& r, const http::Request& req, const Validators& v, uint32_t maxAge) {
  std::string cacheControl = maxAge ? fmt::format("public, max-age={}", maxAge) : "no-cache";
  std::string tag;
  if (notModified(req, v, tag)) {
    http::Reply nm;
    nm.status = 304;
    nm.headers.reserve(3);
    nm.headers.emplace_back("ETag", std::move(tag));
    nm.headers.emplace_back("Last-Modified", http::formatHttpDate(v.lastModified));
    nm.headers.emplace_back("Cache-Control", std::move(cacheControl));
    r = std::move(nm);
    return true;
  }
  r.headers.emplace_back("ETag", v.etag);
  r.headers.emplace_back("Last-Modified", http::formatHttpDate(v.lastModified));
  r.headers.emplace_back("Cache-Control", std::move(cacheControl));
  return false;
}

}  // namespace quippa
