/*
 * Exercises the two steps by which a file is written and then given its name: stage() writes the
 * contents to a temporary file, publish() puts it under the final name. The parameterized tests
 * run the same steps for anonymous and hidden-name temporaries in a fresh directory. A separate
 * test gives stage() a second directory for the hidden names. Results are judged by return codes,
 * by directory listings and by the link count of the published files.
 */
#include "base/staged.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quippa {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, by path for looking at the results and by descriptor for
// stage(). The parameter selects the kind of temporary file.
class Staged : public ::testing::TestWithParam<StagedFile::Temp> {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "staged_test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
  }
  void TearDown() override {
    ::close(dirFd_);
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  int dirFd_ = -1;
};

// Both kinds of temporary file: the name appears only with the whole contents, an existing name is
// never replaced, and no temporary name outlives the object.
TEST_P(Staged, PublishesWholeFilesUnderFreeNamesOnly) {
  {
    StagedFile f(GetParam());
    ASSERT_EQ(f.stage(dirFd_, "contents", 0600), 0);
    // An anonymous file has no directory entry before publish(). A hidden name may show here,
    // since no staging directory was given.
    EXPECT_TRUE(names().empty() || GetParam() == StagedFile::Temp::hiddenName);
    EXPECT_EQ(f.publish("a"), 0);
    EXPECT_FALSE(f.staged());
  }
  {
    StagedFile f(GetParam());
    ASSERT_EQ(f.stage(dirFd_, "other", 0644), 0);
    // A taken name is the failure that keeps the staged file, so a caller can try "a", get EEXIST
    // and go on to "b" without writing the contents again.
    EXPECT_EQ(f.publish("a"), EEXIST);
    EXPECT_TRUE(f.staged());  // still there for the next name
    EXPECT_EQ(f.publish("b"), 0);
  }
  {
    StagedFile f(GetParam());
    // Never published: leaving the block destroys the object, and the listing below must show no
    // trace of it.
    ASSERT_EQ(f.stage(dirFd_, "dropped", 0644), 0);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read("a"), "contents");
  EXPECT_EQ(read("b"), "other");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of 2 would mean that a temporary name still links to the same file.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_P(Staged, FailuresLeaveNothing) {
  StagedFile f(GetParam());
  EXPECT_EQ(f.stage(-1, "x", 0644), EBADF);
  EXPECT_FALSE(f.staged());
  // With nothing staged, publish() fails too, and the same object can still be staged afresh
  // afterwards.
  EXPECT_EQ(f.publish("a"), EBADF);
  ASSERT_EQ(f.stage(dirFd_, "x", 0644), 0);
  // Unlike EEXIST, this error drops the staged file.
  EXPECT_EQ(f.publish("no/such/dir"), ENOENT);
  EXPECT_FALSE(f.staged());

  // A write that fails part-way, as on a full disk: the file size limit stops it after 4 KiB.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with EFBIG
  // instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 8192 bytes only the first 4096 fit. The result is kept in e so that limit and signal
  // handler are restored before any expectation can fail and print.
  int e = f.stage(dirFd_, std::string(8192, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(e, EFBIG);
  EXPECT_FALSE(f.staged());
  EXPECT_TRUE(names().empty());
}

// Hidden temporary names go into the staging directory given, and never show in the target
// directory; a staging directory that is gone leaves its use, not the file.
TEST(StagedInStagingDir, TemporaryNamesStayOutOfTheTarget) {
  std::string tmpl = ::testing::TempDir() + "staged_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl, target = root + "/target", staging = root + "/staging";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
  int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int stagingFd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_GE(stagingFd, 0);
  auto list = [](const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    StagedFile f(StagedFile::Temp::hiddenName);
    ASSERT_EQ(f.stage(dirFd, "one", 0644, stagingFd), 0);
    EXPECT_FALSE(f.leftStaging());
    EXPECT_TRUE(list(target).empty());
    // The one entry is the temporary file itself; publishing has to take it out of this directory
    // again.
    EXPECT_EQ(list(staging).size(), 1u);
    EXPECT_EQ(f.publish("a", false), 0);
    EXPECT_EQ(list(staging), std::vector<std::string>{});
  }
  {
    StagedFile f(StagedFile::Temp::hiddenName);
    ASSERT_EQ(f.stage(dirFd, "two", 0644, stagingFd), 0);
    EXPECT_EQ(f.publish("a"), EEXIST);
    EXPECT_EQ(f.publish("b"), 0);
  }
  // Removed under the open descriptor: nothing can be made in it any more.
  ASSERT_EQ(::rmdir(staging.c_str()), 0);
  {
    StagedFile f(StagedFile::Temp::hiddenName);
    ASSERT_EQ(f.stage(dirFd, "three", 0644, stagingFd), 0);
    // stage() still succeeds although stagingFd refers to a removed directory; leftStaging() is
    // how the caller learns that it was not used.
    EXPECT_TRUE(f.leftStaging());
    EXPECT_EQ(f.publish("c"), 0);
  }
  EXPECT_EQ(list(target), (std::vector<std::string>{"a", "b", "c"}));
  struct stat st;
  for (const char* n : {"a", "b", "c"}) {
    ASSERT_EQ(::stat((target + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << n;
  }
  ::close(dirFd);
  ::close(stagingFd);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Temp, Staged,
                         ::testing::Values(StagedFile::Temp::anonymous,
                                           StagedFile::Temp::hiddenName),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test's name, where
                           // GoogleTest does not accept characters such as spaces or dashes.
                           return info.param == StagedFile::Temp::anonymous ? "Anonymous"
                                                                            : "HiddenName";
                         });

}  // namespace
}  // namespace quippa
