#include "http/form.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "http/coro.hpp"
#include "http/url.hpp"

namespace quippa::http {

namespace {

// Token characters: visible US-ASCII except the special characters ()<>@,;:\"/[]?=.
constexpr std::array<bool, 256> tokenChar = [] {
  std::array<bool, 256> t{};
  // The blank, control bytes, DEL (127) and all bytes from 128 up stay false, so non-ASCII text
  // ends a token.
  for (int c = 33; c < 127; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?=")) t[c] = false;
  return t;
}();

// The white space allowed around the parts of a content type.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// Takes the longest run of token characters off the front of `s`.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tokenChar[static_cast<unsigned char>(s[n])]) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Takes a token or a quoted string off the front of `s` into `out`; false when there is neither.
bool takeValue(std::string_view& s, std::string& out) {
  // parseMediaType passes the same string for each parameter, so the previous value has to go
  // first. A quoted "" succeeds with an empty value, while an empty unquoted value fails.
  out.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    out = takeToken(s);
    return !out.empty();
  }
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    // A backslash makes the next character literal, so \" does not close the string. Before a line
    // break it escapes nothing, and the break then fails the value on the next round.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] != '\r' && s[i + 1] != '\n') c = s[++i];
    out.push_back(c);
  }
  return false;  // no closing quote
}

// URL form unescaping into `out`: "+" is a blank, "%xx" a byte. False at a malformed escape.
bool unescapeForm(std::string_view in, std::string& out) {
  if (in.find('+') == std::string_view::npos) return percentDecode(in, out);
  // Blanks first: a "+" written as "%2B" stays a "+".
  std::string blanks(in);
  // For "a%2Bb+c" this gives "a%2Bb c", which decodes to "a+b c"; decoding first would turn both
  // into blanks.
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return percentDecode(blanks, out);
}

std::string escapeError(std::string_view piece) {
  // The piece must contain a "%", since substr throws when given npos. At the end of the text
  // fewer than three characters are quoted: "a%4" yields "%4".
  size_t p = piece.find('%');
  return "invalid URL escape \"" + std::string(piece.substr(p, 3)) + "\"";
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
  for (auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<MediaType> parseMediaType(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view head = trim(text.substr(0, semi), kSpace);
  // The rest keeps its leading ";", because the loop below expects one in front of every
  // parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);

  Result<MediaType> r;
  std::string_view h = head;
  std::string_view major = takeToken(h);
  if (major.empty()) return {{}, Error{"mime: no media type"}};
  if (!h.empty()) {
    if (h.front() != '/') return {{}, Error{"mime: expected slash after first token"}};
    h.remove_prefix(1);
    if (takeToken(h).empty()) return {{}, Error{"mime: expected token after slash"}};
    if (!h.empty()) return {{}, Error{"mime: unexpected content after media subtype"}};
  }
  r.value.type = toLower(head);

  std::string value;
  for (;;) {
    rest = trimLeft(rest, kSpace);
    if (rest.empty()) break;
    // This has to come before the parameter is parsed, where a ";" without a name is an error. Two
    // in a row, ";;", still fail.
    if (trim(rest, kSpace) == ";") break;  // one trailing ";" is allowed
    std::string_view p = rest;
    bool ok = p.front() == ';';
    std::string_view name;
    if (ok) {
      p = trimLeft(p.substr(1), kSpace);
      name = takeToken(p);
      p = trimLeft(p, kSpace);
      ok = !name.empty() && !p.empty() && p.front() == '=';
    }
    if (ok) {
      p = trimLeft(p.substr(1), kSpace);
      ok = takeValue(p, value);
    }
    if (!ok) return {{}, Error{"mime: invalid media parameter"}};
    std::string key = toLower(name);
    if (r.value.param(key)) return {{}, Error{"mime: duplicate parameter name"}};
    r.value.params.emplace_back(std::move(key), value);
    // Continuing from where takeValue stopped keeps a ";" inside quotes part of the value: x="a;b"
    // is one parameter.
    rest = p;
  }
  return r;
}

void Form::add(std::string name, std::string value) {
  // try_emplace leaves an existing entry untouched, so for "a=1&a=2" the field stays "1".
  values.try_emplace(std::move(name), std::move(value));
}

std::string_view Form::get(const std::string& name) const {
  // The returned view points into the map and must not outlive the form or a change to that value.
  auto it = values.find(name);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

Error parseUrlEncoded(std::string_view text, Form& form) {
  Error err;
  std::string name, value;
  while (!text.empty()) {
    size_t end = text.find_first_of("&;");
    std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view rawName = piece.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!unescapeForm(rawName, name) || !unescapeForm(rawValue, value)) {
      if (!err) err = Error{escapeError(piece)};
      continue;
    }
    form.add(std::move(name), std::move(value));
  }
  return err;
}

bool validEscapes(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return true;
  std::string scratch;
  return percentDecode(text, scratch);
}

// GCC flags the two readers' frames, wrongly (see coro.hpp).
QUIPPA_FRAME_WARNING_OFF
boost::asio::awaitable<Error> readBody(Request& req, size_t limit, std::string& body) {
  char buf[16384];
  // One byte past the limit tells a body that is too long from one that fits exactly.
  while (body.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - body.size());
    auto [n, err] = co_await req.body->read(buf, want);
    if (err) co_return err;
    if (n == 0) break;
    body.append(buf, n);
  }
  co_return Error{};
}

boost::asio::awaitable<Error> decodeUrlEncodedForm(Request& req, Form& form) {
  std::string_view ct = req.headers.get("Content-Type");
  if (ct.empty()) ct = "application/octet-stream";
  auto [mt, err] = parseMediaType(ct);
  if (!err && mt.type == "application/x-www-form-urlencoded") {
    std::string body;
    err = co_await readBody(req, maxUrlEncodedBody, body);
    if (!err && body.size() > maxUrlEncodedBody) err = Error{"http: POST too large"};
    if (!err) err = parseUrlEncoded(body, form);
  }
  if (!validEscapes(req.rawQuery) && !err) err = Error{"invalid URL escape in query"};
  co_return err;
}

boost::asio::awaitable<Result<bool>> dropRestOfBody(Request& req, uint64_t limit) {
  char buf[16384];
  for (uint64_t dropped = 0;;) {
    // One byte past the limit tells a body that ends right there from a longer one.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - dropped + 1));
    auto [n, err] = co_await req.body->read(buf, want);
    if (err) co_return Result<bool>{false, err};
    if (n == 0) co_return Result<bool>{true, {}};
    dropped += n;
    if (dropped > limit) co_return Result<bool>{false, {}};
  }
}
QUIPPA_FRAME_WARNING_ON

}  // namespace quippa::http
