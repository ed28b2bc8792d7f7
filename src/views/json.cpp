/*
 * Turns paste fields and error texts into JSON objects, making stored bytes valid UTF-8 on the
 * way. Both string writers walk their input through utf8Length, which measures one sequence at the
 * front or says how many bytes to skip. The object builders start from "{" and add members in
 * order, since the comma logic looks at what is already written. A replacement made while writing
 * a paste's text is what triggers the base64 copy.
 */
#include "views/json.hpp"

#include <openssl/evp.h>

#include <cstdint>

#include "base/ascii.hpp"

namespace quippa {

namespace {

// The length of the UTF-8 sequence at the front of `s`, or 0 with `bad` set to the length of its
// maximal invalid part (at least 1): leads, continuations and their ranges as Unicode's table of
// well-formed sequences gives them, so no overlong form, surrogate or code point past U+10FFFF.
size_t utf8Length(std::string_view s, size_t& bad) {
  // `s` must not be empty, as its first byte is read unchecked; both callers loop only while bytes
  // remain.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Only the second byte has a narrowed range, so `lo` and `hi` apply at index 1 and later bytes
    // take 80 to BF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  bad = 1;
  if (n == 0) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char lowest = i == 1 ? lo : 0x80, highest = i == 1 ? hi : 0xBF;
    if (b(i) < lowest || b(i) > highest) return 0;
    // Counts the bytes accepted so far: E2 82 41 fails at 41 with `bad` 2, so one U+FFFD stands
    // for E2 82 and 41 is read next as "A".
    bad = i + 1;
  }
  return n;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
  // encoder's closing NUL lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  // A size of 1 means only "{" is there, so the first member gets no comma. `name` goes in
  // unescaped and must need no escaping.
  out.append(out.size() > 1 ? ",\"" : "\"").append(name).append("\":");
  appendJsonString(out, value);
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view s) {
  bool replaced = false;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t bad = 0;
    size_t n = utf8Length(s, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      replaced = true;
      s.remove_prefix(bad);
      continue;
    }
    if (n > 1) {
      out.append(s.substr(0, n));
    } else {
      const char c = s.front();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out.append("\\u00").push_back(kHexDigits[(c >> 4) & 15]);
            out.push_back(kHexDigits[c & 15]);
          } else {
            out.push_back(c);
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return replaced;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t bad = 0;
    size_t n = utf8Length(s, bad);
    out.append(n ? s.substr(0, n) : std::string_view("\xEF\xBF\xBD"));
    s.remove_prefix(n ? n : bad);
  }
  return out;
}

std::string pasteJson(std::string_view id, const Paste& p) {
  std::string out = "{";
  appendMember(out, "id", id);
  appendMember(out, "title", p.title);
  appendMember(out, "date", p.date);
  appendMember(out, "lang", p.lang);
  out.append(",\"text\":");
  // The text member is complete before this result is known, so the base64 member can only follow
  // it.
  if (appendJsonString(out, p.content)) {
    out.append(",\"text_base64\":\"").append(base64(p.content)).append("\"");
  }
  out.append("}\n");
  return out;
}

std::string jsonError(std::string_view text) {
  std::string out = "{";
  appendMember(out, "error", text);
  out.append("}\n");
  return out;
}

}  // namespace quippa
