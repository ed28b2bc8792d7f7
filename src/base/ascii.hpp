// Byte-wise ASCII helpers for protocol and file texts: case-insensitive compares, lower-casing,
// trimming and hexadecimal digits. Only A-Z change case, whatever the locale.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quippa {

constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z lower-cased.
inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// True when `a` and `b` differ at most in the case of A-Z (a NUL byte is compared like any other).
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && toLower(a[i]) != toLower(b[i])) return false;  // names mostly match exactly
  }
  return true;
}

// True when `s` begins with `prefix`, ignoring the case of A-Z.
constexpr bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Space and horizontal tab: the blanks of header fields.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the leading, trailing, or both runs of bytes from `cut`.
constexpr std::string_view trimLeft(std::string_view s, std::string_view cut = kBlanks) {
  size_t b = s.find_first_not_of(cut);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}
constexpr std::string_view trimRight(std::string_view s, std::string_view cut = kBlanks) {
  size_t e = s.find_last_not_of(cut);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view cut = kBlanks) {
  return trimRight(trimLeft(s, cut), cut);
}

// The sixteen hexadecimal digits, lower case and upper case.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr std::array<char, 16> kHexDigitsUpper = [] {
  std::array<char, 16> t{};
  for (size_t i = 0; i < 16; ++i)
    t[i] = kHexDigits[i] >= 'a' ? static_cast<char>(kHexDigits[i] - 'a' + 'A') : kHexDigits[i];
  return t;
}();

// The value of one hexadecimal digit (either case), or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quippa
