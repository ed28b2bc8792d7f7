/*
 * Runs the quippa binary in scratch directories and checks what a start leaves behind: exit code,
 * standard error and log file. Most cases use runQuippa, which returns an Outcome with the exit
 * code and both output streams, and then read quippa.log from the scratch directory. The banner
 * case instead keeps a Server running, because it needs a live instance to read the log of and to
 * hold a port. Command-line mistakes exit with 2, while a log or port that cannot be opened exits
 * with 1.
 */
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

TEST(Startup, CommandLineErrors) {
  ScratchDir d;
  // Each parse error is expected as one line in front of this text; -h gives the text alone, yet
  // also on standard error and with exit code 2.
  const std::string usage =
      "Usage of quippa:\n  -c string\n    \tConfiguration file for quippa (default "
      "\"./quippa.cfg\")\n";
  Outcome r = runQuippa({"quippa", "-x"}, d.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -x\n" + usage);
  r = runQuippa({"quippa", "-h"}, d.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, usage);
  r = runQuippa({"quippa", "-c"}, d.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "flag needs an argument: -c\n" + usage);
  EXPECT_EQ(r.out, "");
}

TEST(Startup, Version) {
  ScratchDir d;
  for (const char* flag : {"-version", "--version"}) {
    Outcome r = runQuippa({"quippa", flag}, d.path());
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.out, "quippa " QUIPPA_VERSION "\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  // Asking for the version must end the run before the log is opened, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/quippa.log"));
}

// A port that is not a number from 0 to 65535 fails like any listen failure, never listening on
// another port (99999 modulo 65536 would be 34463).
TEST(Startup, InvalidPortFailsTheListen) {
  // 65536 is the first number past the range, and "http" shows that service names are refused too.
  for (const char* port : {"99999", "abc", "-1", "65536", "http"}) {
    ScratchDir d;
    d.write("quippa.cfg", std::string("bind_addr=127.0.0.1\nbind_port = ") + port + "\n");
    Outcome r = runQuippa({"quippa"}, d.path());
    EXPECT_EQ(r.exitCode, 1) << port;
    EXPECT_EQ(r.err, "") << port;
    std::string log = d.read("quippa.log");
    // The search hits the newline before the last record and the + 1 steps over it, so the banner
    // above does not take part in the full match below.
    std::string last = log.substr(log.rfind("\n[quippa]: ") + 1);
    EXPECT_TRUE(std::regex_match(
        last, std::regex(R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} listen tcp: address )" +
                         std::string(port) + R"(: invalid port\n)")))
        << log;
  }
}

TEST(Startup, LogFileThatCannotBeOpened) {
  ScratchDir d;
  d.write("bad.cfg", "log_file=missing/dir/q.log\nbogus\n");
  Outcome r = runQuippa({"quippa", "-c", "bad.cfg"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Error reading config file bad.cfg at line 2: unknown statement 'bogus'\n"
            "Error opening log file: missing/dir/q.log. Exiting\n");
}

TEST(Startup, BannerLogModeAndAppend) {
  ScratchDir d;
  int port = freePort();
  d.write("q.cfg", "bind_addr=127.0.0.1\nbind_port=" + std::to_string(port) + "\n");
  ::umask(022);
  {
    Server s;  // a first instance on another port, to see that the log is appended to
  }
  Server s("", [](const ScratchDir& dir) { dir.write("quippa.log", "earlier record\n"); });
  std::string log = s.log();
  EXPECT_TRUE(log.starts_with("earlier record\n")) << log;
  std::string port2 = std::to_string(s.port());
  // The date is 10 characters (2026/01/02) and the time 15 (8 for 03:04:05, a dot, 6 digits).
  const std::regex banner(
      R"(\[quippa\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} Quippa version 0\.1 -- Starting \n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ Config file: \./quippa\.cfg\n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ Serving pastes on: localhost\n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ listening on: 127\.0\.0\.1:)" +
      port2 +
      R"(\n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ paste_dir: \./pastes\n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ templ_dir: \./tmpl\n)"
      R"(\[quippa\]: [0-9/]{10} [0-9:.]{15} {3}\+ max_size: 4096\n)");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;

  // A new log file is created 0600; a second instance on the same port logs the error and exits 1.
  ScratchDir d2;
  // `s` is still running and holds this port, so the bind must fail.
  d2.write("quippa.cfg", "bind_addr=127.0.0.1\nbind_port=" + port2 + "\n");
  Outcome r = runQuippa({"quippa"}, d2.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((d2.path() + "/quippa.log").c_str(), &st), 0);
  // Under the umask of 022 set above, a file created with 0666 would show 0644, so 0600 has to
  // come from the server itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log2 = d2.read("quippa.log");
  // Another record right after the banner's last line: the listen is tried only once the banner is
  // written.
  EXPECT_NE(log2.find("max_size: 4096\n[quippa]: "), std::string::npos) << log2;
  EXPECT_NE(log2.find("address already in use"), std::string::npos) << log2;
  (void)port;
}

TEST(Startup, DefaultsWithoutConfigFile) {
  ScratchDir d;
  // No quippa.cfg: defaults, port 8000 may be taken, so only the banner is checked.
  Outcome r = runQuippa({"quippa", "-c", "none.cfg"}, d.path(), 300);
  // A missing configuration file is not reported here; the exit code is left unchecked since it
  // depends on whether the port was free.
  EXPECT_EQ(r.err, "");
  std::string log = d.read("quippa.log");
  EXPECT_NE(log.find("  + Config file: none.cfg\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  + listening on: 0.0.0.0:8000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  + Serving pastes on: localhost\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
