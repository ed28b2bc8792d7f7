/*
 * Turns the argument vector into a Flags that tells the caller to run on or to print a message and
 * exit. One left-to-right pass collects the options, a later one overwriting an earlier one of the
 * same name. A syntax error or a help request returns at once with a fresh Flags, dropping what
 * was gathered. The version text is filled in after the pass, so an error further along the line
 * wins over it.
 */
#include "base/flags.hpp"

#include <optional>

#include <fmt/format.h>

namespace quippa {

namespace {

std::string usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n  -c string\n    \tConfiguration file for quippa (default \"./quippa.cfg\")\n",
      program);
}

Flags fail(const std::string& program, const std::string& line) {
  Flags f;
  f.exitCode = 2;
  f.message = line + "\n" + usage(program);
  return f;
}

// A switch's value in one of the usual spellings of true and false; nullopt for anything else.
std::optional<bool> boolValue(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Flags parseFlags(const std::vector<std::string>& args, std::string_view versionText) {
  Flags f;
  bool version = false;
  std::string program = args.empty() ? "quippa" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option, or a lone "-"
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(program, "bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-c=a=b" gives the name "c" and the value "a=b". "-c=" has an
    // empty value, and hasValue keeps it from taking the next argument instead.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      Flags h;
      h.exitCode = 2;
      h.message = usage(program);
      return h;
    }
    // Both switches share the code below through this pointer; null leaves -c or an unknown name.
    bool* flag = name == "version"                        ? &version
                 : (name == "t" || name == "test-config") ? &f.testConfig
                                                          : nullptr;
    if (flag) {
      // A switch: "=value" sets it, and the next argument is never its value.
      if (!hasValue) {
        *flag = true;
        continue;
      }
      std::optional<bool> on = boolValue(value);
      if (!on)
        return fail(program,
                    "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      *flag = *on;
      continue;
    }
    if (name != "c") return fail(program, "flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(program, "flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-c -t" reads a file named "-t".
      // Advancing i keeps it from being parsed as an option too.
      value = args[++i];
    }
    f.confFile = value;
  }
  if (version) {
    f.exitCode = 0;
    f.message = fmt::format("quippa {}\n", versionText);
    f.toStdout = true;
  }
  return f;
}

}  // namespace quippa
