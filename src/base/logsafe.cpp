#include "base/logsafe.hpp"

namespace quippa {

namespace {

bool isC1Lead(std::string_view v, size_t i) {
  return static_cast<unsigned char>(v[i]) == 0xC2 && i + 1 < v.size() &&
         static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(v[i + 1]) <= 0x9F;
}

// True for a byte that is escaped wherever it stands (C1 leads depend on the next byte).
bool escapedAlone(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F || c == '\\'; }

void appendHex(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

void appendLogSafe(std::string& out, std::string_view value) {
  size_t plain = 0;  // start of the run of bytes not yet copied
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    bool c1 = c == 0xC2 && isC1Lead(value, i);
    if (!c1 && !escapedAlone(c)) continue;
    out.append(value.substr(plain, i - plain));
    if (c1) {
      appendHex(out, c);
      appendHex(out, static_cast<unsigned char>(value[++i]));
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      appendHex(out, c);
    }
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

std::string logSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendLogSafe(out, value);
  return out;
}

}  // namespace quippa
