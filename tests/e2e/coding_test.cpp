// Content coding of the views and precompressed static files, as a client decodes them.
#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using e2e::ScratchDir;
using e2e::Server;

const std::string kId = "0123456789abcdef";
const std::string kTemplate =
    "<!DOCTYPE html>\n<title>{{TITLE}}</title>\n<p>{{DATE}} | "
    "{{LANGUAGE}}</p>\n{{CONTENT}}</html>\n";

std::string pasteFile(const std::string& content) {
  return "# Title: t\n# Date: 2026-12-20 07:00:00 +0000 UTC m=+1.000000001\n# Language: cpp\n" +
         content;
}

// Distinct lines make a missing or repeated part visible, and word marks the version: lines(800,
// "b") ends with b799, which a test looks for.
std::string lines(int n, const std::string& word) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "int " + word + std::to_string(i) + " = " + std::to_string(i * 7) + "; // <b>\n";
  return s;
}

// The cache keeps what was read from files whose change times lie over a second back.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// Puts the file's times in the past, so the cache keeps what is read from it.
void age(const std::string& path, time_t secondsAgo = 3600) {
  // Only the access and modification times can be set; the call itself moves the change time to
  // now. That is why tests that want cached content call settle() after this. A failed ASSERT
  // leaves this function but does not stop the test.
  timespec t[2] = {{::time(nullptr) - secondsAgo, 0}, {::time(nullptr) - secondsAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Returns the first header of that name, or an empty string, so an absent header and an empty one
// look alike. The head keeps the last header's line end, and the key starts with one, which skips
// the status line and keeps Encoding from matching inside Content-Encoding. Names are compared
// with case.
std::string field(const std::string& reply, const std::string& name) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Undoes a coding with its own library, so the tests see what a client would. A failure gives a
// marker that cannot equal the expected body; identity or an unknown coding returns the input
// unchanged.
std::string decode(const std::string& coding, const std::string& in) {
  std::string out;
  if (coding == "gzip") {
    z_stream s{};
    // 31 is the largest window, 15, plus 16, which makes zlib accept the gzip wrapper and nothing
    // else.
    inflateInit2(&s, 31);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    int rc;
    // Each round offers a full buffer and keeps what was written. Input cut short ends with
    // another code than Z_STREAM_END and is reported as bad.
    do {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      rc = inflate(&s, Z_NO_FLUSH);
      out.append(buf, sizeof buf - s.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&s);
    return rc == Z_STREAM_END ? out : "<bad gzip>";
  }
  if (coding == "br") {
    out.resize(16u << 20);
    size_t n = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      return "<bad br>";
    }
    out.resize(n);
    return out;
  }
  if (coding == "zstd") {
    out.resize(16u << 20);
    size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) return "<bad zstd>";
    out.resize(n);
    return out;
  }
  return in;
}

std::string get(const Server& s, const std::string& target, const std::string& headers = "",
                const std::string& version = "1.1") {
  return s.exchange("GET " + target + " HTTP/" + version + "\r\nHost: x\r\n" + headers + "\r\n");
}

std::string ae(const std::string& v) { return "Accept-Encoding: " + v + "\r\n"; }

// The large paste and the template are aged so that the cache may keep them; the small one is left
// with fresh times.
void setupSite(const ScratchDir& d) {
  d.write("tmpl/paste.html", kTemplate);
  d.write("pastes/" + kId, pasteFile(lines(800, "a")));
  d.write("pastes/small", pasteFile("tiny\n"));
  age(d.path() + "/tmpl/paste.html");
  age(d.path() + "/pastes/" + kId);
}

const char* const kViews[] = {"", "/raw", "/text"};

TEST(Coding, EachCodingDecodesToTheIdentityBytesAndEveryReplyVaries) {
  Server s("metrics=true\n", setupSite);
  settle();
  for (const char* view : kViews) {
    const std::string target = "/" + kId + view;
    std::string plain = get(s, target);
    ASSERT_NE(plain.find(" 200 OK"), std::string::npos) << plain.substr(0, 200);
    EXPECT_EQ(field(plain, "Vary"), "Accept-Encoding");
    EXPECT_EQ(field(plain, "Content-Encoding"), "");
    const std::string identity = e2e::dechunk(plain);
    // The 800 lines alone are 18930 bytes, so a cut or nearly empty body fails here before it
    // serves as the yardstick for the codings.
    ASSERT_GT(identity.size(), 16000u);
    // Several rounds: a fill, then the kept forms, cheap and upgraded, on whichever loop serves it.
    for (int round = 0; round < 6; ++round) {
      for (std::string coding : {"gzip", "br", "zstd"}) {
        std::string r = get(s, target, ae(coding));
        EXPECT_EQ(field(r, "Content-Encoding"), coding) << target;
        EXPECT_EQ(field(r, "Vary"), "Accept-Encoding");
        EXPECT_EQ(field(r, "Content-Type"), field(plain, "Content-Type"));
        std::string body = e2e::dechunk(r);
        EXPECT_LT(body.size(), identity.size() / 4) << coding;
        EXPECT_EQ(decode(coding, body), identity) << target << " " << coding;
      }
      // Chromium's header: some coding, and its bytes decode.
      std::string r = get(s, target, ae("gzip, deflate, br, zstd"));
      std::string coding = field(r, "Content-Encoding");
      EXPECT_TRUE(coding == "br" || coding == "zstd") << coding;
      EXPECT_EQ(decode(coding, e2e::dechunk(r)), identity);
    }
    // A range gets the identity bytes, and HTTP/1.0 a coded reply ended by the close.
    std::string ranged = get(s, target, ae("gzip") + "Range: bytes=0-9\r\n");
    EXPECT_EQ(field(ranged, "Content-Encoding"), "");
    EXPECT_EQ(e2e::dechunk(ranged), identity);
    std::string old = get(s, target, ae("gzip"), "1.0");
    EXPECT_EQ(field(old, "Content-Encoding"), "gzip");
    EXPECT_EQ(field(old, "Transfer-Encoding"), "");
    EXPECT_EQ(decode("gzip", e2e::bodyOf(old)), identity);
  }
  // Failures and small bodies go out as identity, with Vary.
  for (const std::string target : {"/0000000000000000", "/small/raw", "/small/text"}) {
    std::string r = get(s, target, ae("gzip, br, zstd"));
    EXPECT_EQ(field(r, "Content-Encoding"), "") << target;
    EXPECT_EQ(field(r, "Vary"), "Accept-Encoding") << target;
  }
}

// A negative answer from sampleOf becomes 0, so that it cannot turn into a huge unsigned number
// and pass the greater-than check.
uint64_t cacheBytes(const Server& s) {
  long long bytes = e2e::sampleOf(e2e::bodyOf(get(s, "/-/metrics")), "quippa_view_cache_bytes");
  return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

// The first loop fills the cache with uncoded forms, i % 2 alternating between the page and /raw;
// the second asks for the same two in the three codings. The byte count must then have grown,
// which shows that coded forms are counted, and still be within the bound.
TEST(Coding, KeptFormsCountAgainstTheCacheSize) {
  constexpr uint64_t kBound = 4000000;  // below the doorkeeper's size: every page kept at once
  Server s("metrics=true\ncache_size=" + std::to_string(kBound) + "\n", setupSite);
  settle();
  for (int i = 0; i < 40; ++i) (void)get(s, "/" + kId + kViews[i % 2]);
  const uint64_t identityOnly = cacheBytes(s);
  EXPECT_GT(identityOnly, 0u);
  for (int i = 0; i < 40; ++i) {
    for (std::string coding : {"gzip", "br", "zstd"})
      (void)get(s, "/" + kId + kViews[i % 2], ae(coding));
  }
  const uint64_t withCoded = cacheBytes(s);
  EXPECT_GT(withCoded, identityOnly);
  EXPECT_LE(withCoded, kBound);
}

// q=0 forbids a coding, the highest weight wins, and * stands for the codings not named. Where br
// and zstd tie, the server may pick either, so a case lists the accepted answers.
TEST(Coding, QValuesIdentityAndStar) {
  Server s("", setupSite);
  struct Case {
    std::string header;
    std::vector<std::string> codings;  // any of these; "" is identity
  } cases[] = {
      {"gzip;q=0, br;q=0, zstd;q=0", {""}},
      {"gzip;q=0", {""}},
      {"gzip;q=0.5, br;q=0.4", {"gzip"}},
      {"gzip;q=0, *", {"br", "zstd"}},
      {"*", {"br", "zstd"}},
      {"*;q=0.2, gzip", {"gzip"}},
      {"identity;q=1, gzip;q=0.5", {""}},
      {"identity;q=0, gzip;q=0.5", {"gzip"}},
      {"identity;q=0", {""}},  // nothing acceptable: identity rather than nothing
      {"GZIP;Q=1", {"gzip"}},
      {"x-gzip", {"gzip"}},
      {"gzip;q=2, zstd", {"zstd"}},  // a malformed weight drops its member
      {"", {""}},
  };
  for (const Case& c : cases) {
    for (const char* view : kViews) {
      std::string r = get(s, "/" + kId + view, ae(c.header));
      std::string got = field(r, "Content-Encoding");
      EXPECT_NE(std::find(c.codings.begin(), c.codings.end(), got), c.codings.end())
          << "[" << c.header << "] " << view << " got [" << got << "]";
    }
  }
  // A client that refuses identity gets even a small body coded.
  std::string r = get(s, "/small/raw", ae("identity;q=0, gzip"));
  EXPECT_EQ(field(r, "Content-Encoding"), "gzip");
  EXPECT_NE(decode("gzip", e2e::dechunk(r)).find("tiny"), std::string::npos);
}

TEST(Coding, ChangesShowInEveryCodingOnTheNextRequest) {
  Server s("", setupSite);
  settle();
  const std::string path = s.dir().path() + "/pastes/" + kId;
  // Version 0 is the first content, 1 replaces the paste, 2 the template. The new times lie 1800
  // seconds back against 3600 before, so the modification time changes while it still lies in the
  // past.
  for (int version = 0; version < 3; ++version) {
    if (version == 1) {
      s.dir().write("pastes/" + kId, pasteFile(lines(800, "b")));
      age(path, 1800);
      settle();
    } else if (version == 2) {
      s.dir().write("tmpl/paste.html", "<!DOCTYPE html>\n<p>v2</p>{{CONTENT}}</html>\n");
      age(s.dir().path() + "/tmpl/paste.html", 1800);
      settle();
    }
    for (const char* view : kViews) {
      const std::string target = "/" + kId + view;
      // The first round may fill the cache and later ones read from it, so a stale form would show
      // in whichever coding held it.
      for (int round = 0; round < 4; ++round) {
        const std::string identity = e2e::dechunk(get(s, target));
        for (std::string coding : {"gzip", "br", "zstd"}) {
          std::string r = get(s, target, ae(coding));
          EXPECT_EQ(decode(coding, e2e::dechunk(r)), identity)
              << target << " " << coding << " v" << version;
        }
      }
      std::string identity = e2e::dechunk(get(s, target));
      // The paste text is checked in all three views, but the template's mark just in the page,
      // the view with an empty suffix. In version 2 the paste is still the one with b.
      EXPECT_NE(identity.find(version == 0 ? "a799" : "b799"), std::string::npos);
      if (version == 2 && std::string(view).empty())
        EXPECT_NE(identity.find("<p>v2</p>"), std::string::npos);
    }
  }
}

// A static file with precompressed siblings.
void setupStatic(const ScratchDir& d) {
  // The siblings hold plain marker text, not compressed data, so a test can tell that the server
  // sent the file's bytes as they are. app.js is aged and thereby older than its siblings;
  // old.css.gz is aged to be older than old.css, which makes it stale.
  d.write("tmpl/paste.html", kTemplate);
  d.write("static/app.js", lines(200, "s"));
  d.write("static/app.js.gz", "GZ-BYTES-0123456789");
  d.write("static/app.js.br", "BR-BYTES-0123456789abc");
  d.write("static/old.css", "body{}\n");
  d.write("static/old.css.gz", "STALE");
  age(d.path() + "/static/app.js", 7200);
  age(d.path() + "/static/old.css.gz", 7200);
}

TEST(Coding, PrecompressedStaticFiles) {
  Server s("static_dir=static\n", setupStatic);
  std::string plain = get(s, "/static/app.js");
  EXPECT_EQ(field(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(field(plain, "Content-Encoding"), "");
  const std::string lastModified = field(plain, "Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  std::string gz = get(s, "/static/app.js", ae("gzip"));
  EXPECT_EQ(field(gz, "Content-Encoding"), "gzip");
  // The length is the sibling's 19 bytes, while the type and Last-Modified are those of app.js.
  EXPECT_EQ(field(gz, "Content-Length"), "19");
  EXPECT_EQ(field(gz, "Content-Type"), field(plain, "Content-Type"));
  EXPECT_EQ(field(gz, "Last-Modified"), lastModified);
  EXPECT_EQ(field(gz, "Vary"), "Accept-Encoding");
  EXPECT_EQ(e2e::bodyOf(gz), "GZ-BYTES-0123456789");

  std::string br = get(s, "/static/app.js", ae("gzip, br, zstd"));
  EXPECT_EQ(field(br, "Content-Encoding"), "br");
  EXPECT_EQ(e2e::bodyOf(br), "BR-BYTES-0123456789abc");
  // There is no zstd sibling, so a client that takes zstd alone gets the plain file.
  EXPECT_EQ(field(get(s, "/static/app.js", ae("zstd")), "Content-Encoding"), "");

  // Ranges and conditionals apply to the bytes sent.
  std::string part = get(s, "/static/app.js", ae("gzip") + "Range: bytes=3-7\r\n");
  EXPECT_NE(part.find(" 206 "), std::string::npos);
  EXPECT_EQ(field(part, "Content-Range"), "bytes 3-7/19");
  EXPECT_EQ(field(part, "Content-Encoding"), "gzip");
  EXPECT_EQ(e2e::bodyOf(part), "BYTES");
  // The plain file's Last-Modified is what a client holds for either form, so sending it back with
  // gzip must give 304 without a body.
  std::string notModified =
      get(s, "/static/app.js", ae("gzip") + "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_NE(notModified.find(" 304 "), std::string::npos);
  EXPECT_EQ(field(notModified, "Vary"), "Accept-Encoding");
  EXPECT_EQ(e2e::bodyOf(notModified), "");
  std::string failed = get(s, "/static/app.js", ae("gzip") + "If-Match: \"x\"\r\n");
  EXPECT_NE(failed.find(" 412 "), std::string::npos);

  // A sibling older than its file is not used, and nothing varies then.
  std::string stale = get(s, "/static/old.css", ae("gzip"));
  EXPECT_EQ(field(stale, "Content-Encoding"), "");
  EXPECT_EQ(field(stale, "Vary"), "");
  EXPECT_EQ(e2e::bodyOf(stale), "body{}\n");
}

}  // namespace
