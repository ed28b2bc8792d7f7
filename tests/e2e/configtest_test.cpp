// quippa -t: the configuration as start-up reads it, and what start-up will need, checked without
// binding or writing anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A site start-up finds whole; its configuration is kGood and its port `port`.
void goodSite(const ScratchDir& d, int port) {
  // The configuration sets no paste_dir, yet the cases below expect complaints about ./pastes, so
  // this directory must keep that name for the default to find it.
  d.mkdir("pastes");
  d.mkdir("static");
  d.write("tmpl/index.html", "<html>front</html>\n");
  d.write("tmpl/paste.html", "<html>{{.Title}}</html>\n");
  // The text must end in a newline: other tests append lines to it, and without one the first
  // added line would run into shutdown_timeout.
  d.write(
      "quippa.cfg",
      fmt::format(
          "# a site\nbind_addr=127.0.0.1\nbind_port={}\nstatic_dir=static\nlog_file=quippa.log\n"
          "log_reopen=true\nshutdown_timeout=5\n",
          port));
}
// The comment line counts too: one comment and six settings. Change it together with the text in
// goodSite, or the line numbers expected below will be off.
constexpr int kGoodLines = 7;

// Both texts name the file as ./quippa.cfg, so they fit only runs without -c; a run with -c must
// build its own text from the path it passed.
const std::string kPassed = "quippa: configuration file ./quippa.cfg test is successful\n";
const std::string kFailed = "quippa: configuration file ./quippa.cfg test failed\n";

// Every path below `d`, so that a run can be shown to have written nothing.
std::set<std::string> tree(const ScratchDir& d) {
  // Holds names only. A file whose contents change goes unnoticed here, which is why the log's
  // text is compared separately where it matters.
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(d.path())) out.insert(e.path().string());
  return out;
}

// A socket listening on a free loopback port: start-up could not bind it, the test must not care.
struct TakenPort {
  // Member initialisers run before the constructor's body, so the socket is open by the time it is
  // bound.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TakenPort() {
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one at bind;
    // getsockname then reads the choice back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing gives the port up, so the object has to outlive every run that is meant to find the
  // port taken.
  ~TakenPort() { ::close(fd); }
};

TEST(ConfigTest, AGoodConfigurationPassesAndNothingIsWritten) {
  // Held to the end of the test: a run that tried to bind would meet an address in use and could
  // not report success.
  TakenPort taken;
  ScratchDir d;
  goodSite(d, taken.port);
  // Taken after the site is made and before the first run, while there is no quippa.log yet; the
  // last check compares against this state.
  const auto before = tree(d);
  for (const char* flag : {"-t", "--test-config", "-test-config"}) {
    Outcome r = runQuippa({"quippa", flag}, d.path());
    EXPECT_EQ(r.exitCode, 0) << flag << r.err;
    EXPECT_EQ(r.err, kPassed) << flag;
    EXPECT_EQ(r.out, "");
  }
  // The file -c names, as named; an existing log is opened for appending and left as it is.
  d.write("quippa.log", "old record\n");
  // An absolute path, so the message must repeat the argument itself and not the ./quippa.cfg of
  // the runs above.
  const std::string conf = d.path() + "/quippa.cfg";
  Outcome r = runQuippa({"quippa", "-c", conf, "-t"}, d.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "quippa: configuration file " + conf + " test is successful\n");
  EXPECT_EQ(d.read("quippa.log"), "old record\n");
  // The test made this log itself, so it has to go before the tree can equal the earlier snapshot.
  fs::remove(d.path() + "/quippa.log");
  EXPECT_EQ(tree(d), before);  // no log made, no paste, nothing staged
}

// Every complaint start-up would print fails the test, an unknown key included.
TEST(ConfigTest, EachKindOfBadLineFails) {
  const int n = kGoodLines + 1;
  struct Case {
    std::string line, complaint;
  } cases[] = {
      {"paste dir=x",
       fmt::format(
           "Error reading config file ./quippa.cfg at line {}: unknown variable 'paste dir'", n)},
      {"servr_name=x",
       fmt::format(
           "Error reading config file ./quippa.cfg at line {}: unknown variable 'servr_name'", n)},
      {"Server_name=x",
       fmt::format(
           "Error reading config file ./quippa.cfg at line {}: unknown statement 'Server_name=x'",
           n)},
      {"\tpaste_dir=x",
       fmt::format(
           "Error reading config file ./quippa.cfg at line {}: unknown statement '\tpaste_dir=x'",
           n)},
      {"max_size = 8192", fmt::format("Invalid max_size value  8192 at line {} (max: 65535)", n)},
      {"max_size=65536", fmt::format("Invalid max_size value 65536 at line {} (max: 65535)", n)},
      {"idle_timeout=3601",
       fmt::format("Invalid idle_timeout value 3601 at line {} (max: 3600)", n)},
      {"log_reopen=yes", fmt::format("Invalid log_reopen value yes at line {} (true or false)", n)},
      {"link_scheme=ftp",
       fmt::format("Invalid link_scheme value ftp at line {} (http or https)", n)},
      {"offload_file_io=maybe",
       fmt::format("Invalid offload_file_io value maybe at line {} (auto, true or false)", n)},
  };
  // Values are quoted as they stand after the equals sign: "max_size = 8192" yields the value "
  // 8192", hence the two spaces in its expected complaint. The numeric cases sit one above their
  // limits, 65536 against 65535 and 3601 against 3600.
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScratchDir d;
    goodSite(d, freePort());
    d.write("quippa.cfg", d.read("quippa.cfg") + c.line + "\n");
    Outcome r = runQuippa({"quippa", "-t"}, d.path());
    EXPECT_EQ(r.exitCode, 1);
    // The whole error output is compared, so a second complaint about the same line, or one about
    // a good line, fails the case as well.
    EXPECT_EQ(r.err, c.complaint + "\n" + kFailed);
  }
}

// What start-up needs, each missing in turn, in the health check's words; several at once are all
// said, in one order.
TEST(ConfigTest, WhatStartupNeedsIsThere) {
  struct Case {
    const char* name;
    // Runs on a fresh whole site just before the program does, so each case shows only its own
    // damage.
    std::function<void(const ScratchDir&)> spoil;
    std::string problems;
  } cases[] = {
      {"no paste_dir", [](const ScratchDir& d) { fs::remove(d.path() + "/pastes"); },
       "quippa: stat ./pastes: no such file or directory\n"},
      {"paste_dir a file",
       [](const ScratchDir& d) {
         // The directory must go first, since a file cannot be written under the name of an
         // existing directory. Plain remove is enough because pastes is empty.
         fs::remove(d.path() + "/pastes");
         d.write("pastes", "x");
       },
       "quippa: stat ./pastes: not a directory\n"},
      {"no paste.html", [](const ScratchDir& d) { fs::remove(d.path() + "/tmpl/paste.html"); },
       "quippa: open ./tmpl/paste.html: no such file or directory\n"},
      {"index.html a directory",
       [](const ScratchDir& d) {
         fs::remove(d.path() + "/tmpl/index.html");
         d.mkdir("tmpl/index.html");
       },
       "quippa: open ./tmpl/index.html: not a regular file\n"},
      {"index.html a FIFO",
       [](const ScratchDir& d) {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here;
         // the case expects an answer all the same.
         fs::remove(d.path() + "/tmpl/index.html");
         ::mkfifo((d.path() + "/tmpl/index.html").c_str(), 0644);
       },
       "quippa: open ./tmpl/index.html: not a regular file\n"},
      {"no static_dir", [](const ScratchDir& d) { fs::remove(d.path() + "/static"); },
       "quippa: stat static: no such file or directory\n"},
      {"log_file in a missing directory",
       [](const ScratchDir& d) {
         // goodSite has already set log_file, so this is its second setting. The complaint
         // expected is about logs, which means the later line wins.
         d.write("quippa.cfg", d.read("quippa.cfg") + "log_file=logs/quippa.log\n");
       },
       "quippa: access logs: no such file or directory\n"},
      {"log_file a directory",
       [](const ScratchDir& d) {
         d.write("quippa.cfg", d.read("quippa.cfg") + "log_file=static\n");
       },
       "quippa: open static: is a directory\n"},
      {"access_log in a missing directory",
       [](const ScratchDir& d) {
         d.write("quippa.cfg", d.read("quippa.cfg") + "access_log=logs/access.log\n");
       },
       "quippa: access logs: no such file or directory\n"},
      {"access_log a directory",
       [](const ScratchDir& d) {
         d.write("quippa.cfg", d.read("quippa.cfg") + "access_log=static\n");
       },
       "quippa: open static: is a directory\n"},
      {"access_log and log_file both unwritable",
       [](const ScratchDir& d) {
         // The complaint about log_file is expected before the one about access_log.
         d.write("quippa.cfg",
                 d.read("quippa.cfg") + "log_file=static\naccess_log=logs/access.log\n");
       },
       "quippa: open static: is a directory\nquippa: access logs: no such file or directory\n"},
      {"bind_port no number",
       [](const ScratchDir& d) { d.write("quippa.cfg", d.read("quippa.cfg") + "bind_port=80x\n"); },
       "quippa: listen tcp: address 80x: invalid port\n"},
      {"all at once",
       [](const ScratchDir& d) {
         // remove_all is needed for tmpl, which still holds its two pages; plain remove fails on a
         // directory that is not empty.
         fs::remove_all(d.path() + "/pastes");
         fs::remove_all(d.path() + "/tmpl");
         fs::remove_all(d.path() + "/static");
         // 99999 is a number but lies above 65535, the highest port. With both templates gone,
         // only index.html is expected in the output, not paste.html.
         d.write("quippa.cfg",
                 d.read("quippa.cfg") + "log_file=logs/quippa.log\nbind_port=99999\n");
       },
       "quippa: stat ./pastes: no such file or directory\n"
       "quippa: open ./tmpl/index.html: no such file or directory\n"
       "quippa: stat static: no such file or directory\n"
       "quippa: access logs: no such file or directory\n"
       "quippa: listen tcp: address 99999: invalid port\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    goodSite(d, freePort());
    c.spoil(d);
    // Must follow spoil, which changes the tree itself; what is compared is the run's effect
    // alone.
    const auto before = tree(d);
    Outcome r = runQuippa({"quippa", "-t"}, d.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.problems + kFailed);
    EXPECT_EQ(tree(d), before);
  }
}

// Start-up runs on the defaults without its file; the test of a file that is not there fails.
TEST(ConfigTest, AMissingFileFails) {
  ScratchDir d;
  goodSite(d, freePort());
  // The site has a good quippa.cfg, so a fallback to the default file would pass and be caught
  // here.
  Outcome r = runQuippa({"quippa", "-t", "-c", "typo.cfg"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "quippa: open typo.cfg: no such file or directory\nquippa: configuration file typo.cfg "
            "test failed\n");
}

// The usage text lists -c alone still.
TEST(ConfigTest, UsageUnchanged) {
  ScratchDir d;
  // No site is set up: the usage text has to come out without a configuration file or any
  // directory.
  Outcome r = runQuippa({"quippa", "-h"}, d.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "Usage of quippa:\n  -c string\n    \tConfiguration file for quippa (default "
            "\"./quippa.cfg\")\n");
}

}  // namespace
}  // namespace e2e
