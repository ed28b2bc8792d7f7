/*
 * Runs parseFlags over whole command lines, program name first, and checks the outcome it returns.
 * An exit code of -1 means the program goes on with the parsed settings, 0 that the version was
 * asked for, and 2 that the line was refused or help was requested. The message holds the text to
 * show, and toStdout is set when that text is the version.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include "version.hpp"

namespace quippa {
namespace {

// Compared byte for byte, tabs and line feeds included; an error puts its own line in front of it.
const std::string kUsage =
    "Usage of ./quippa:\n  -c string\n    \tConfiguration file for quippa (default "
    "\"./quippa.cfg\")\n";

// One dash or two mean the same, and a repeated flag keeps its last value. The value after "="
// runs to the end of the argument, so "--c=a=b" gives "a=b", and "-c=" gives an empty name rather
// than the default. Parsing stops at "--", at a lone "-" or at the first argument that is no flag,
// which leaves a later "-c" without effect.
TEST(Flags, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
  } cases[] = {
      {{"./quippa"}, "./quippa.cfg"},
      {{"./quippa", "-c", "a.cfg"}, "a.cfg"},
      {{"./quippa", "--c", "a.cfg"}, "a.cfg"},
      {{"./quippa", "-c=a.cfg"}, "a.cfg"},
      {{"./quippa", "--c=a=b"}, "a=b"},
      {{"./quippa", "-c="}, ""},
      {{"./quippa", "-c", "-x"}, "-x"},  // the next argument, whatever it looks like
      {{"./quippa", "-c", "a", "-c", "b"}, "b"},
      {{"./quippa", "--", "-c", "a"}, "./quippa.cfg"},
      {{"./quippa", "-", "-c", "a"}, "./quippa.cfg"},
      {{"./quippa", "file", "-c", "a"}, "./quippa.cfg"},
      {{"./quippa", "-c", "a", "rest", "-bogus"}, "a"},
  };
  for (auto& c : cases) {
    Flags f = parseFlags(c.args, kVersion);
    EXPECT_EQ(f.exitCode, -1) << c.args.size();
    EXPECT_EQ(f.confFile, c.conf);
    EXPECT_EQ(f.message, "");
  }
}

// Messages name a flag with one dash however it was typed, and without its value: "--port=8" is
// reported as "-port". Only a flag that cannot be split into dashes and a name is quoted whole, as
// "---c" and "-=x" are. Help is the usage text alone, but it also exits with 2.
TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"./quippa", "-x"}, "flag provided but not defined: -x\n" + kUsage},
      {{"./quippa", "--port=8"}, "flag provided but not defined: -port\n" + kUsage},
      {{"./quippa", "-c"}, "flag needs an argument: -c\n" + kUsage},
      {{"./quippa", "---c"}, "bad flag syntax: ---c\n" + kUsage},
      {{"./quippa", "-=x"}, "bad flag syntax: -=x\n" + kUsage},
      {{"./quippa", "-h"}, kUsage},
      {{"./quippa", "--help"}, kUsage},
      {{"./quippa", "-c", "a", "-help"}, kUsage},
      // The version is given only for a command line that is good as a whole.
      {{"./quippa", "-version", "-x"}, "flag provided but not defined: -x\n" + kUsage},
      {{"./quippa", "--version", "-c"}, "flag needs an argument: -c\n" + kUsage},
      {{"./quippa", "-version=yes"},
       "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
      {{"./quippa", "-version", "-h"}, kUsage},
  };
  for (auto& c : cases) {
    Flags f = parseFlags(c.args, kVersion);
    // args[1] is there to print because no case here has fewer than two arguments.
    EXPECT_EQ(f.exitCode, 2) << c.args[1];
    EXPECT_EQ(f.message, c.message);
  }
}

// As a boolean flag, -version takes a value only after "=", so "-version file" still shows the
// version, and of two settings the last one counts.
TEST(Flags, Version) {
  const std::string version = "quippa " + std::string(kVersion) + "\n";
  struct Case {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"./quippa", "-version"}, true},
      {{"./quippa", "--version"}, true},
      {{"./quippa", "-c", "a.cfg", "-version"}, true},
      {{"./quippa", "-version=true"}, true},
      {{"./quippa", "-version", "file"}, true},
      {{"./quippa", "-version=false"}, false},
      {{"./quippa", "-version", "-version=0"}, false},
      {{"./quippa", "file", "-version"}, false},  // after the first non-option: ignored
      {{"./quippa", "-c", "-version"}, false},    // the configuration file's name
  };
  for (auto& c : cases) {
    Flags f = parseFlags(c.args, kVersion);
    // A version not shown leaves -1, the same as a line that never named the flag.
    EXPECT_EQ(f.exitCode, c.shown ? 0 : -1) << c.args.back();
    EXPECT_EQ(f.message, c.shown ? version : "") << c.args.back();
    EXPECT_EQ(f.toStdout, c.shown);
  }
}

// -t asks for the configuration test with the file -c names; the usage text does not list it.
TEST(Flags, TestConfig) {
  struct Case {
    std::vector<std::string> args;
    bool test;
    std::string conf;
  } cases[] = {
      {{"./quippa", "-t"}, true, "./quippa.cfg"},
      {{"./quippa", "--t", "-c", "a.cfg"}, true, "a.cfg"},
      {{"./quippa", "-c", "a.cfg", "--test-config"}, true, "a.cfg"},
      {{"./quippa", "-test-config=true"}, true, "./quippa.cfg"},
      {{"./quippa", "-t", "b.cfg"}, true, "./quippa.cfg"},  // never a value of -t
      {{"./quippa", "-t", "-t=false"}, false, "./quippa.cfg"},
      {{"./quippa", "-c", "-t"}, false, "-t"},
      {{"./quippa", "file", "-t"}, false, "./quippa.cfg"},
  };
  for (auto& c : cases) {
    Flags f = parseFlags(c.args, kVersion);
    // The parser only records the request, so the exit code stays -1 and the caller has the test
    // still to run.
    EXPECT_EQ(f.exitCode, -1) << c.args.back();
    EXPECT_EQ(f.testConfig, c.test) << c.args.back();
    EXPECT_EQ(f.confFile, c.conf) << c.args.back();
  }
  // A bad value is refused with the flag named as it was given, here the short "-t".
  Flags bad = parseFlags({"./quippa", "-t=maybe"}, kVersion);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.message, "invalid boolean value \"maybe\" for -t: parse error\n" + kUsage);
  EXPECT_EQ(parseFlags({"./quippa", "-h"}, kVersion).message, kUsage);
}

}  // namespace
}  // namespace quippa
