#include "http/sniff.hpp"

namespace quippa::http {

// Placeholder until the full signature table lands.
std::string_view sniffContentType(std::string_view data) {
  for (unsigned char c : data.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quippa::http
