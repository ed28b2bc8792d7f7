/*
 * Turns Accept lines into weighted media ranges and looks up a type's weight among them. A field
 * is cut at its unquoted commas and each element parsed on its own, so one that fails to parse is
 * dropped while the others stay. The ranges keep the field's order, which settles ties when a
 * lookup scans them for the closest match.
 */
#include "http/accept.hpp"

#include "base/ascii.hpp"
#include "http/form.hpp"

namespace quippa::http {

namespace {

// A qvalue: "0" ["." up to three digits] or "1" ["." up to three zeros]; false when malformed.
bool parseQuality(std::string_view text, unsigned& q) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
  q = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return true;
  std::string_view frac = text.substr(1);
  if (frac[0] != '.' || frac.size() > 4) return false;
  // Each digit counts a tenth of the one before: "0.25" gives 0 + 2*100 + 5*10 = 250.
  unsigned scale = 100;
  for (char c : frac.substr(1)) {
    if (c < '0' || c > '9' || (q == 1000 && c != '0')) return false;
    q += static_cast<unsigned>(c - '0') * scale;
    scale /= 10;
  }
  return true;
}

// The elements of a comma-separated list, commas inside quoted strings kept.
template <class Fn>
void forEachElement(std::string_view field, Fn&& fn) {
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // Skips the escaped character, so that \" does not end the quoted string.
    if (quoted && c == '\\') ++i;
    else if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      fn(field.substr(start, i - start));
      start = i + 1;
    }
  }
  fn(field.substr(start));
}

}  // namespace

Accept Accept::of(const Headers& headers) {
  Accept a;
  for (auto& [name, value] : headers.list) {
    if (iequals(name, "Accept")) forEachElement(value, [&](std::string_view e) { a.add(e); });
  }
  return a;
}

Accept Accept::parse(std::string_view field) {
  Accept a;
  forEachElement(field, [&](std::string_view e) { a.add(e); });
  return a;
}

void Accept::add(std::string_view element) {
  if (trim(element, " \t").empty()) return;  // empty list elements are allowed
  auto [mt, err] = parseMediaType(element);
  size_t slash = mt.type.find('/');
  if (err || slash == std::string::npos) return;
  Range r{mt.type.substr(0, slash), mt.type.substr(slash + 1), {}, 1000};
  if (r.type == "*" && r.subtype != "*") return;
  bool weighed = false;
  for (auto& [name, value] : mt.params) {
    if (weighed) break;  // what follows the weight are extensions, which say nothing here
    if (name == "q") {
      // A malformed weight drops the whole element; without a weight the range keeps 1000.
      if (!parseQuality(value, r.q)) return;
      weighed = true;
    } else {
      r.params.emplace_back(name, value);
    }
  }
  ranges_.push_back(std::move(r));
}

unsigned Accept::quality(std::string_view mediaType) const {
  if (ranges_.empty()) return 1000;
  auto [mt, err] = parseMediaType(mediaType);
  size_t slash = mt.type.find('/');
  if (err || slash == std::string::npos) return 0;
  std::string_view type = std::string_view(mt.type).substr(0, slash);
  std::string_view subtype = std::string_view(mt.type).substr(slash + 1);
  int best = -1;
  unsigned q = 0;
  for (const Range& r : ranges_) {
    int rank = 0;
    if (r.type != "*") {
      if (r.type != type) continue;
      rank = 1;
      if (r.subtype != "*") {
        if (r.subtype != subtype) continue;
        rank = 2;
      }
    }
    bool paramsMatch = true;
    for (auto& [name, value] : r.params) {
      const std::string* v = mt.param(name);
      if (!v || !iequals(*v, value)) paramsMatch = false;
    }
    if (!paramsMatch) continue;
    rank += static_cast<int>(r.params.size()) * 3;
    // Strictly greater, so the first of equally specific ranges wins.
    if (rank > best) {
      best = rank;
      q = r.q;
    }
  }
  return q;
}

bool Accept::prefers(std::string_view mediaType,
                     std::initializer_list<std::string_view> others) const {
  unsigned q = quality(mediaType);
  for (std::string_view o : others) {
    // A tie is no preference: without ranges every type weighs 1000, and any entry in `others`
    // makes this false.
    if (q <= quality(o)) return false;
  }
  return true;
}

}  // namespace quippa::http
