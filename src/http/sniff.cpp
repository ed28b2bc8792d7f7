/*
 * Guesses a media type from the start of some content. sniffContentType runs a fixed sequence of
 * signature tests and the first match decides, so their order is part of the result. Plain
 * prefixes are compared in place, patterns with free positions go through masked, and MP4, WebM
 * and MP3 have small parsers of their own. When nothing matches, a scan for control bytes chooses
 * between plain text and a generic binary type. The helpers share no state and work on views of
 * the caller's bytes.
 */
#include "http/sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace quippa::http {

namespace {

using Bytes = std::string_view;

bool isWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Tab, LF, FF, CR and ESC (0x1B) are left out because text may hold them, and so are bytes from
// 0x80 up, so UTF-8 text does not count as binary.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

Bytes skipWhite(Bytes d) {
  size_t i = 0;
  while (i < d.size() && isWhite(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// `d` starts with the HTML tag `tag` (ASCII letters compared without case) and a blank or ">".
bool htmlTag(Bytes d, Bytes tag) {
  // One byte more than the tag, for the terminator read below; a tag cut off right at the end of
  // the data does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case ('h' 0x68 becomes 'H' 0x48). It
    // is done only where the tag has a letter, so "<", "!" and "-" must match exactly; tags must
    // therefore be written in upper case.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  char end = d[tag.size()];
  return end == ' ' || end == '>';
}

// Bytes of `pattern` where `mask` is 0xFF; "?" style positions carry 0x00 in `mask`.
bool masked(Bytes d, Bytes pattern, Bytes mask) {
  // `mask` must be as long as `pattern`, and `pattern` must hold 0 wherever `mask` does, since the
  // masked byte is 0 there.
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// Reads four bytes, most significant first, without a bounds check: the caller makes sure that at
// + 4 is within `d`.
uint32_t be32(Bytes d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose brands include "mp4".
bool isMp4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = be32(d, 0);
  // The whole box must lie within the sniffed bytes, which also keeps the brand loop below inside
  // `d`.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version, not a brand, so the list starts at 16. A box of 24
  // bytes has brands at 16 and 20.
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType is "webm".
bool isWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  size_t iter = 4;
  // The DocType id 0x42 0x82 is searched byte by byte rather than by parsing elements, and only
  // near the start. The first hit decides, whatever follows it.
  while (iter < d.size() && iter < 38) {
    if (iter + 1 < d.size() && d[iter] == '\x42' && d[iter + 1] == '\x82') {
      iter += 2;
      if (iter >= d.size()) return false;
      // The element size is a variable-length integer: its first set bit tells its length.
      unsigned mask = 0x80, numberSize = 1;
      // A size byte of 0x84 has its top bit set, so the size takes 1 byte; 0x40 has its first set
      // bit in second place, so it takes 2. The value of the size is not used, only skipped.
      while (numberSize < 8 && !(static_cast<unsigned char>(d[iter]) & mask)) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 > d.size()) return false;
      size_t at = iter;
      while (at < d.size() && d[at] == '\0') ++at;  // the value may be padded with zero bytes
      // Padding may leave fewer than four bytes; substr then returns a shorter view, which simply
      // compares unequal.
      return d.substr(at, 4) == "webm";
    }
    ++iter;
  }
  return false;
}

constexpr unsigned kMp3Rates[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                    112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
constexpr unsigned kMp25Rates[16] = {0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
                                     64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
constexpr unsigned kSampleRates[4] = {44100, 48000, 32000, 0};

bool mp3Header(Bytes d, size_t s) {
  // `s` is where the header should start; too few bytes there means no header, so callers may pass
  // an offset near the end.
  if (d.size() < s + 4) return false;
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[s + i])); };
  if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) return false;
  unsigned layer = (b(1) & 0x06) >> 1;
  if (layer == 0) return false;
  if (((b(2) & 0xF0) >> 4) == 15) return false;
  if (((b(2) & 0x0C) >> 2) == 3) return false;
  int finalLayer = 4 - static_cast<int>(b(1));
  return ((finalLayer & 0x06) >> 1) == 3;
}

// MPEG audio frames without an ID3 tag: a frame header, and another one where the frame ends.
bool isMp3WithoutId3(Bytes d) {
  if (!mp3Header(d, 0)) return false;
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
  unsigned version = (b(1) & 0x18) >> 3;
  unsigned rateIndex = (b(2) & 0xF0) >> 4;
  unsigned bitRate = (version & 0x01) ? kMp25Rates[rateIndex] : kMp3Rates[rateIndex];
  unsigned sampleRate = kSampleRates[(b(2) & 0x0C) >> 2];
  unsigned pad = (b(2) & 0x02) >> 1;
  // Keeps the division below from dividing by zero.
  if (sampleRate == 0) return false;
  size_t scale = version == 1 ? 72 : 144;
  // With scale 144, 128000 bit/s, 44100 Hz and a padding bit, 18432000 / 44100 is cut to 417 and
  // the frame takes 418 bytes. Rate index 0 gives at most 1 and is refused by the next line.
  size_t skipped = scale * bitRate / sampleRate + pad;
  if (skipped < 4 || skipped > d.size()) return false;
  return mp3Header(d, skipped);
}

}  // namespace

// The tags that make a text HTML when it begins with one.
// clang-format off
constexpr Bytes kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY",
                               "<BR", "<P", "<!--"};
// clang-format on

std::string_view sniffContentType(std::string_view data) {
  // Bounds the cost whatever the size of the content; a signature that needs later bytes is not
  // found.
  Bytes d = data.substr(0, 512);
  Bytes t = skipWhite(d);

  // The terminator that htmlTag requires keeps "<B" from matching "<BODY", so the order within the
  // table does not matter. Only the HTML and XML tests skip leading blanks; the others look at the
  // very first byte.
  for (Bytes tag : kHtmlTags) {
    if (htmlTag(t, tag)) return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks come before the binary scan, because UTF-16 text usually holds zero bytes and
  // would fail it.
  if (d.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (d.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (d.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Images.
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes in the pattern. As a plain C string it would end at the
  // first one, leaving an empty prefix that matches everything.
  if (d.starts_with("\x00\x00\x01\x00"sv) || d.starts_with("\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (d.starts_with("BM")) return "image/bmp";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (masked(d, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (d.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video.
  if (d.starts_with(".snd")) return "audio/basic";
  if (masked(d, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "audio/aiff";
  if (d.starts_with("ID3")) return "audio/mpeg";
  if (d.starts_with("OggS\0"sv)) return "application/ogg";
  if (d.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(d, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "video/avi";
  if (masked(d, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv))
    return "audio/wave";
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";
  if (isMp3WithoutId3(d)) return "audio/mpeg";

  // Archives.
  if (d.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (d.starts_with("PK\x03\x04")) return "application/zip";
  if (d.starts_with("Rar \x1A\x07\x00"sv)) return "application/x-rar-compressed";

  // One control byte is enough to call the content binary. Empty input has none and so ends up as
  // plain text.
  for (unsigned char c : d) {
    if (isBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quippa::http
