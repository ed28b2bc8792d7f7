/*
 * Pins down how the configuration file is read: which lines are taken, how values are trimmed or
 * rejected, what goes to stderr, and which defaults stay. Most tests hand a small text to parse(),
 * which writes it to a temporary file, runs parseConfig over a fresh config and returns the record
 * with the captured stderr, so that both can be compared. The last test also compares the key
 * table with the README and the man page, read from the source tree by section() and reduced to
 * maps from key to default.
 */
#include "config.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace quippa {
namespace {

// Writes `text` to a temporary file and parses it over the defaults; returns the record and stderr.
struct Parsed {
  config c;
  std::string err;
  std::string file;
};

Parsed parse(const std::string& text) {
  // mkstemp replaces the six X's in place, so this has to be a writable array and not a pointer to
  // a literal.
  char path[] = "/tmp/quippa-config-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  Parsed p;
  p.file = path;
  testing::internal::CaptureStderr();
  // A false Error means the file was read; bad lines do not make it true, they show up on stderr
  // alone.
  EXPECT_FALSE(parseConfig(p.file, p.c));
  p.err = testing::internal::GetCapturedStderr();
  ::unlink(path);
  return p;
}

TEST(Config, MissingFileKeepsDefaultsSilently) {
  config c;
  testing::internal::CaptureStderr();
  Error err = parseConfig("/nonexistent/quippa.cfg", c);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(err.text, "open /nonexistent/quippa.cfg: no such file or directory");
  EXPECT_EQ(String(c), String(config{}));
}

// The value ends at a second equals sign, so "/srv/p = ignored" gives /srv/p. Blanks, tabs and
// surrounding quotes are dropped, and an empty value is stored as empty. Of two lines for one key
// the later one wins, hence b for log_file.
TEST(Config, AssignmentsAndTrimming) {
  Parsed p = parse(
      "server_name=paste.example.org:8080\n"
      "  bind_addr = 127.0.0.1\n"
      "bind_port=\"9000\"\n"
      "paste_dir = /srv/p = ignored\n"
      "templ_dir=\t\"t\" \n"
      "static_dir=\n"
      "log_file=a\n"
      "log_file=b\n"
      "max_size=8192\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.c.serverName, "paste.example.org:8080");
  EXPECT_EQ(p.c.bindAddr, "127.0.0.1");
  EXPECT_EQ(p.c.bindPort, "9000");
  EXPECT_EQ(p.c.pasteDir, "/srv/p");
  EXPECT_EQ(p.c.templDir, "t");
  EXPECT_EQ(p.c.staticDir, "");
  EXPECT_EQ(p.c.logFile, "b");
  EXPECT_EQ(p.c.maxSize, 8192);
}

// max_size is checked on the raw text after the equals sign: digits alone, 0 to 65535. Quotes and
// blanks that other keys shed make it invalid, leading zeros do not (007 is 7), and the long run
// of nines checks that overflow is rejected rather than wrapped.
TEST(Config, MaxSizeIsStrict) {
  struct Case {
    std::string value;
    int want;  // -1: rejected, keeps 4096
  } cases[] = {
      {"0", 0},     {"65535", 65535}, {"007", 7},     {"65536", -1},
      {"-1", -1},   {"+1", -1},       {" 8192", -1},  {"8192 ", -1},
      {"0x10", -1}, {"", -1},         {"\"12\"", -1}, {"99999999999", -1},
  };
  for (auto& c : cases) {
    Parsed p = parse("max_size=" + c.value + "\n");
    if (c.want < 0) {
      EXPECT_EQ(p.c.maxSize, 4096) << c.value;
      EXPECT_EQ(p.err, "Invalid max_size value " + c.value + " at line 1 (max: 65535)\n");
    } else {
      EXPECT_EQ(p.c.maxSize, c.want) << c.value;
      EXPECT_EQ(p.err, "");
    }
  }
  // The blank after the equals sign belongs to the value, so the message shows two blanks: its own
  // and the value's.
  Parsed spaced = parse("max_size = 8192\n");
  EXPECT_EQ(spaced.err, "Invalid max_size value  8192 at line 1 (max: 65535)\n");
}

// These keys take their values as strictly as max_size: bounded digits or exact lower-case words,
// with no trimming. trusted_proxies is the exception, where blanks around the members and an empty
// list are accepted.
TEST(Config, ExtraKeysFollowTheMaxSizeRule) {
  config d;
  EXPECT_EQ(d.headerTimeout, 60u);
  EXPECT_EQ(d.idleTimeout, 120u);
  EXPECT_EQ(d.bodyTimeout, 60u);
  EXPECT_EQ(d.sendTimeout, 60u);
  EXPECT_EQ(d.shutdownTimeout, 0u);
  EXPECT_FALSE(d.logReopen);
  EXPECT_TRUE(d.logPasteText);
  EXPECT_EQ(d.cacheSize, 67108864u);
  EXPECT_EQ(d.offloadFileIo, config::Offload::automatic);
  EXPECT_EQ(d.linkScheme, "http");
  EXPECT_TRUE(d.trustedProxies.empty());
  EXPECT_FALSE(d.metrics);

  struct Case {
    std::string line;
    std::string err;  // empty: accepted
  } cases[] = {
      {"header_timeout=0", ""},
      {"idle_timeout=3600", ""},
      {"body_timeout=3601", "Invalid body_timeout value 3601 at line 1 (max: 3600)\n"},
      {"send_timeout=-1", "Invalid send_timeout value -1 at line 1 (max: 3600)\n"},
      {"shutdown_timeout= 10", "Invalid shutdown_timeout value  10 at line 1 (max: 3600)\n"},
      {"header_timeout=abc", "Invalid header_timeout value abc at line 1 (max: 3600)\n"},
      {"cache_size=4294967295", ""},
      {"cache_size=4294967296",
       "Invalid cache_size value 4294967296 at line 1 (max: 4294967295)\n"},
      {"cache_size=99999999999999999999999",
       "Invalid cache_size value 99999999999999999999999 at line 1 (max: 4294967295)\n"},
      {"log_reopen=true", ""},
      {"log_reopen=yes", "Invalid log_reopen value yes at line 1 (true or false)\n"},
      {"log_paste_text=false", ""},
      {"log_paste_text=False", "Invalid log_paste_text value False at line 1 (true or false)\n"},
      {"offload_file_io=true", ""},
      {"offload_file_io=1", "Invalid offload_file_io value 1 at line 1 (auto, true or false)\n"},
      {"metrics=true", ""},
      {"metrics=TRUE", "Invalid metrics value TRUE at line 1 (true or false)\n"},
      {"link_scheme=https", ""},
      {"link_scheme=HTTPS", "Invalid link_scheme value HTTPS at line 1 (http or https)\n"},
      {"link_scheme= https", "Invalid link_scheme value  https at line 1 (http or https)\n"},
      {"trusted_proxies= 127.0.0.1 , ::1,10.0.0.0/8", ""},
      {"trusted_proxies=", ""},
      {"trusted_proxies=127.0.0.1,localhost",
       "Invalid trusted_proxies value 127.0.0.1,localhost at line 1 (addresses or CIDR prefixes, "
       "comma-separated)\n"},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.line + "\n").err, c.err) << c.line;

  // Good and bad values for one key are mixed here: idle_timeout=x, link_scheme=ftp and the /33
  // prefix come after valid lines and must not undo them.
  Parsed p = parse(
      "header_timeout=5\nidle_timeout=6\nbody_timeout=7\nsend_timeout=8\nshutdown_timeout=9\n"
      "cache_size=0\nlog_reopen=true\nlog_paste_text=false\noffload_file_io=false\n"
      "idle_timeout=x\nlink_scheme=https\nlink_scheme=ftp\nmetrics=true\n"
      "trusted_proxies=10.0.0.0/8\ntrusted_proxies=10.0.0.0/33\n");
  EXPECT_EQ(p.c.headerTimeout, 5u);
  EXPECT_EQ(p.c.idleTimeout, 6u);  // the bad later value keeps the earlier one
  EXPECT_EQ(p.c.bodyTimeout, 7u);
  EXPECT_EQ(p.c.sendTimeout, 8u);
  EXPECT_EQ(p.c.shutdownTimeout, 9u);
  EXPECT_EQ(p.c.cacheSize, 0u);
  EXPECT_TRUE(p.c.logReopen);
  EXPECT_FALSE(p.c.logPasteText);
  EXPECT_EQ(p.c.offloadFileIo, config::Offload::off);
  EXPECT_EQ(p.c.linkScheme, "https");
  EXPECT_TRUE(p.c.metrics);
  EXPECT_TRUE(
      p.c.trustedProxies.contains(*http::parseIpAddress("10.1.2.3")));  // the earlier list kept
  EXPECT_EQ(String(p.c), String(config{}));  // the banner's text knows only the original keys
}

TEST(Config, BadLinesAreReportedAndSkipped) {
  Parsed p = parse(
      "# comment\n"          // 1
      "\n"                   // 2
      " \t \n"               // 3
      "  # not a comment\n"  // 4
      "\tpaste_dir=x\n"      // 5
      "paste dir=x\n"        // 6
      "=x\n"                 // 7
      "no equals\n"          // 8
      "Paste_dir=x\n"        // 9
      "colour = red\n"       // 10
      "paste_dir=ok\n");     // 11
  std::string f = p.file;
  EXPECT_EQ(p.err, "Error reading config file " + f +
                       " at line 4: unknown statement '  # not a comment'\n"
                       "Error reading config file " +
                       f +
                       " at line 5: unknown statement '\tpaste_dir=x'\n"
                       "Error reading config file " +
                       f +
                       " at line 6: unknown variable 'paste dir'\n"
                       "Error reading config file " +
                       f +
                       " at line 7: unknown statement '=x'\n"
                       "Error reading config file " +
                       f +
                       " at line 8: unknown statement 'no equals'\n"
                       "Error reading config file " +
                       f +
                       " at line 9: unknown statement 'Paste_dir=x'\n"
                       "Error reading config file " +
                       f + " at line 10: unknown variable 'colour '\n");
  EXPECT_EQ(p.c.pasteDir, "ok");
}

TEST(Config, CrlfBinaryAndLongLines) {
  Parsed crlf = parse("paste_dir=a\r\nmax_size=10\r\n");
  EXPECT_EQ(crlf.err, "");
  EXPECT_EQ(crlf.c.pasteDir, "a");
  EXPECT_EQ(crlf.c.maxSize, 10);

  Parsed bin = parse(std::string("paste_dir=a\0b\n\xff\xfe\n", 16));
  EXPECT_EQ(bin.c.pasteDir, std::string("a\0b", 3));
  EXPECT_EQ(bin.err,
            "Error reading config file " + bin.file + " at line 2: unknown statement '\xff\xfe'\n");

  // A line past the reader's limit ends the parse there, silently.
  Parsed longLine = parse("paste_dir=a\n# " + std::string(70000, 'x') + "\npaste_dir=b\n");
  EXPECT_EQ(longLine.err, "");
  EXPECT_EQ(longLine.c.pasteDir, "a");
}

// Opening a directory for reading succeeds on Linux but reading from it fails; parseConfig is
// expected to return no error for that and to print nothing.
TEST(Config, DirectoryAsFileKeepsDefaults) {
  config c;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseConfig("/tmp", c));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(String(c), String(config{}));
}

TEST(Config, StringOfDefaults) {
  EXPECT_EQ(String(config{}),
            "Server name: localhost\n"
            "Listening on: 0.0.0.0:8000\n"
            "paste_dir: ./pastes\n"
            "templ_dir: ./tmpl\n"
            "static_dir: \n"
            "max_size: 4096\n"
            "log_file: ./quippa.log\n");
}

// The lines of a file of the source tree from the line starting with `from` up to the next line
// starting with `to`.
std::vector<std::string> section(const std::string& file, const std::string& from,
                                 const std::string& to) {
  std::ifstream in(std::string(QUIPPA_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<std::string> lines;
  bool inside = false;
  // The stop is tested first and the start last, which keeps the heading itself out of the lines
  // and lets "## " close a section that "## Configuration" opened.
  for (std::string line; std::getline(in, line);) {
    if (inside && line.starts_with(to)) break;
    if (inside) lines.push_back(line);
    if (line.starts_with(from)) inside = true;
  }
  EXPECT_FALSE(lines.empty()) << file << ": no section " << from;
  return lines;
}

using Defaults = std::map<std::string, std::string>;  // key: default, "" for empty

Defaults tableDefaults() {
  Defaults d;
  // A key listed twice lands in one map entry, which the test notices because the map is then
  // smaller than the table.
  for (const ConfigKey& key : configKeys()) d[std::string(key.name)] = key.defaultValue;
  return d;
}

// The word of `s` at `pos`: up to a blank or one of ";,:".
std::string wordAt(const std::string& s, size_t pos) {
  // Without a stop character find_first_of gives npos, and the huge count that results makes
  // substr take the rest of the string.
  return s.substr(pos, s.find_first_of(" ;,:", pos) - pos);
}

bool isKeyName(std::string_view s) {
  return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

// The README's table rows: | `key` | `default` or (empty) | meaning |.
Defaults readmeDefaults() {
  Defaults d;
  for (const std::string& line : section("README.md", "## Configuration", "## ")) {
    if (!line.starts_with("| `")) continue;
    size_t end = line.find('`', 3);
    std::string key = line.substr(3, end - 3);
    size_t bar = line.find('|', end);
    if (!isKeyName(key) || bar == std::string::npos) continue;
    std::string rest(trimLeft(std::string_view(line).substr(bar + 1), " "));
    // A default in neither form goes into the map with a marker, so that the comparison fails and
    // shows the text instead of losing the row.
    if (rest.starts_with("(empty)")) d[key] = "";
    else if (rest.starts_with("`")) d[key] = rest.substr(1, rest.find('`', 1) - 1);
    else d[key] = "(unreadable default) " + rest;
  }
  return d;
}

// The man page's paragraphs of its CONFIGURATION section, one per key (".BI key= ..."), each
// saying "default VALUE" or "VALUE (the default)", an empty default as "empty".
Defaults manDefaults() {
  std::vector<std::string> paragraphs;  // their lines joined, without the macros
  for (const std::string& line : section("contrib/quippa.8", ".SH CONFIGURATION", ".SH ")) {
    if (line == ".TP") {
      paragraphs.emplace_back();
    } else if (!paragraphs.empty()) {
      // A macro line loses its first word: ".BI key=" gives "key=". A macro with no argument has
      // no blank, so min falls back to the line's length and nothing is added but the separating
      // blank.
      size_t from = line.starts_with(".") ? std::min(line.find(' '), line.size() - 1) + 1 : 0;
      paragraphs.back() += line.substr(from) + " ";
    }
  }
  Defaults d;
  for (std::string text : paragraphs) {
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
    std::string key = text.substr(0, text.find('='));
    // Without an equals sign key is the whole paragraph. Marking it keeps the entry in the map, so
    // a stray paragraph fails the comparison visibly.
    if (!isKeyName(key) || key.size() == text.size()) key = "(unreadable paragraph) " + text;
    std::string value = "(no default)";
    // "default VALUE" is tried first, 8 being the length of the word and its blank. Otherwise the
    // word before "(the default)" is taken, with rfind looking for the blank in front of it.
    if (size_t at = text.find("default "); at != std::string::npos) {
      value = wordAt(text, at + 8);
    } else if (size_t at = text.find(" (the default)"); at != std::string::npos) {
      size_t begin = text.rfind(' ', at - 1);
      value = text.substr(begin + 1, at - begin - 1);
    }
    if (value.ends_with('.')) value.pop_back();
    d[key] = value == "empty" ? "" : value;
  }
  return d;
}

// The key table is the one list: the README and the man page document exactly its keys, with its
// defaults, and every default is a value its own parser takes.
TEST(Config, KeyTableIsTheDocumentedOne) {
  Defaults table = tableDefaults();
  EXPECT_EQ(table.size(), configKeys().size()) << "a key twice in the table";
  EXPECT_EQ(readmeDefaults(), table);
  EXPECT_EQ(manDefaults(), table);

  // Writing the table's defaults out as a config file shows that the parser takes them. String()
  // covers the original keys only, so for the others the empty stderr is the evidence.
  std::string text;
  for (const ConfigKey& key : configKeys()) {
    text += std::string(key.name) + "=" + std::string(key.defaultValue) + "\n";
  }
  Parsed p = parse(text);
  EXPECT_EQ(p.err, "");
  config fresh;
  EXPECT_EQ(String(p.c), String(fresh));
  EXPECT_EQ(String(fresh), String(config{}));
}

}  // namespace
}  // namespace quippa
