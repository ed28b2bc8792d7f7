// Content sniffing on any bytes: the answer is one of the known types, only the first 512 bytes
// count, and the two text answers agree with the bytes (binary data is never called text; text
// without a control byte is never called binary).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/sniff.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool known(std::string_view t) {
  static constexpr std::string_view types[] = {"text/html; charset=utf-8",
                                               "text/xml; charset=utf-8",
                                               "application/pdf",
                                               "application/postscript",
                                               "text/plain; charset=utf-16be",
                                               "text/plain; charset=utf-16le",
                                               "text/plain; charset=utf-8",
                                               "image/x-icon",
                                               "image/bmp",
                                               "image/gif",
                                               "image/webp",
                                               "image/png",
                                               "image/jpeg",
                                               "audio/basic",
                                               "audio/aiff",
                                               "audio/mpeg",
                                               "application/ogg",
                                               "audio/midi",
                                               "video/avi",
                                               "audio/wave",
                                               "video/mp4",
                                               "video/webm",
                                               "application/x-gzip",
                                               "application/zip",
                                               "application/x-rar-compressed",
                                               "application/octet-stream"};
  for (std::string_view k : types) {
    if (t == k) return true;
  }
  return false;
}

// The control bytes that make data binary: all below 0x20 but tab, newline, form feed, carriage
// return and escape.
bool hasBinaryByte(std::string_view d) {
  for (unsigned char c : d) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = quippa::http::sniffContentType(in);
  check(known(type));
  std::string_view head = in.substr(0, 512);
  check(quippa::http::sniffContentType(head) == type);
  if (type == "application/octet-stream") check(hasBinaryByte(head));
  if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) {
    check(!hasBinaryByte(head));
  }
  return 0;
}
