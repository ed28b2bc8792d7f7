// `quippa -t`: the configuration file read as start-up reads it, and what start-up will need of
// the files and the address it names, checked without binding or writing anything.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quippa {

// Why `path` cannot be opened for appending as the log: "open PATH: reason" when it exists (opened
// without creating it), else "access DIR: reason" when its directory refuses a new file; none when
// it can.
Error logFileProblem(const std::string& path);

// Why `dir` cannot serve as static_dir: "stat DIR: reason" or "stat DIR: not a directory"; none
// when it can or is empty (no static files).
Error staticDirProblem(const std::string& dir);

// Reads `confFile` into a fresh configuration, printing its complaints, then each start-up problem
// as "quippa: <text>", and last "quippa: configuration file <confFile> test is successful" or
// "... test failed", all on standard error. Returns the exit status: 0 when nothing was found
// wrong, 1 otherwise (any complaint, an unknown key included, or a file that cannot be opened).
int testConfig(const std::string& confFile);

}  // namespace quippa
