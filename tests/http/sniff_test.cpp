/*
 * Pins the content type that sniffContentType derives from the leading bytes of a body. One table
 * pairs sample bodies with the exact type string expected, covering markup, byte order marks,
 * media and archive signatures, and the fallback to plain text or octet-stream. A second test
 * moves a deciding byte across the 512-byte limit to show which bytes count. The tests share no
 * state, so their order does not matter.
 */
#include "http/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

using namespace std::string_literals;

TEST(Sniff, SignatureTable) {
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  // Bodies holding a NUL carry the s suffix, since a plain literal would end at its first NUL when
  // converted to std::string. In the second mp4 row the size 0x14 is 20 bytes: size, ftyp, isom,
  // four zero bytes and mp41. The match comes from that last brand: with avc1 in its place the
  // body falls to octet-stream.
  struct Case {
    std::string body, type;
  } cases[] = {
      {" \t\r\n\f<!DOCTYPE html>", html},
      {"<!doctype HTML x", html},
      {"<html>", html},
      {"<HeAd>", html},
      {"<script>", html},
      {"<iframe ", html},
      {"<h1>", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- c -->", html},
      {"<!--x", text},  // no blank or ">" after the tag
      {"<html", text},  // the tag must be followed by something
      {"<htmlx>", text},
      {"<pre>", text},
      {"x <p>", text},
      {"\v<p>", "application/octet-stream"},  // vertical tab is no white space: a control byte
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", text},  // only markup may follow white space
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", text},
      {"\0\0\1\0rest"s, "image/x-icon"},
      {"\0\0\2\0rest"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM1234AIFF", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\2"s, "application/ogg"},
      {"MThd\0\0\0\6"s, "audio/midi"},
      {"RIFF1234AVI LIST", "video/avi"},
      {"RIFF1234WAVEfmt ", "audio/wave"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp41"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypisom\0\0\0\0avc1"s,
       bin},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, bin},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\3\4"s, "application/zip"},
      {"Rar \x1A\x07\0"s, "application/x-rar-compressed"},
      {"plain words\n\ttabbed\r\n", text},
      {"\x1B[0m escape sequences", text},  // 0x1B is allowed in text
      {"caf\xC3\xA9 \xFF\xFE", text},
      {"a\0b"s, bin},
      {"a\x08", bin},
      {"a\x0B", bin},
      {"a\x1F", bin},
      {"", text},
  };
  for (auto& c : cases)
    EXPECT_EQ(sniffContentType(c.body), c.type) << testing::PrintToString(c.body);
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // The appended NUL is byte 513 here and goes unseen; with one letter fewer it is byte 512 and
  // makes the body binary.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + '\0'), "application/octet-stream");
  EXPECT_EQ(sniffContentType(std::string(510, ' ') + "<p>"),
            "text/plain; charset=utf-8");  // ">" cut off
  // With 509 blanks the ">" sits at index 511, the last one looked at, so the tag is complete.
  EXPECT_EQ(sniffContentType(std::string(509, ' ') + "<p>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quippa::http
