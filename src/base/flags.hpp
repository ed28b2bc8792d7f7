// The command line: the one option -c with its help and error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quippa {

// The outcome of reading the command line: either run with `confFile`, or print `message` (on
// standard output when `toStdout`, else on standard error) and exit with `exitCode`.
struct Flags {
  std::string confFile = "./quippa.cfg";
  int exitCode = -1;  // -1: run on
  std::string message;
  bool toStdout = false;
  bool testConfig = false;  // -t: check the configuration and exit instead of serving
};

// Reads the option -c (or --c) with its value after "=" or as the next argument. Parsing stops at
// the first non-option; "--" ends the options. Errors and -h/-help give the usage text and 2. A
// -version (or --version) on an otherwise good command line gives "quippa " `version` "\n" and 0.
// The switch -t (or -test-config) asks for the configuration test; neither is in the usage text.
Flags parseFlags(const std::vector<std::string>& args, std::string_view version);

}  // namespace quippa
