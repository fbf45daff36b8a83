/*
 * Checks pruning, private modes and the capture of standard error against real files in a
 * temporary folder. PruneOld is called directly, while Init runs in forked children that report
 * through their exit code: 0 for success, another number for the step that failed. The parent then
 * inspects the files the child left.
 */
#include "desktop/internal/logging/logging.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace kestiva::logging {
namespace {

namespace fs = std::filesystem;

class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array.
    char tmpl[] = "/tmp/logs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string dir_;
};

TEST_F(PruneTest, KeepsNewestAndIgnoresOtherEntries) {
  // The zero padding makes name order equal date order, which PruneOld relies on; unpadded, "10"
  // would sort before "2".
  for (int day = 1; day <= 10; ++day) Touch("kestiva-2026-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log");
  Touch("other.log");
  Touch("kestiva-notes.txt");
  fs::create_directory(dir_ + "/kestiva-2020-01-01.log");  // a folder never counts
  auto n = PruneOld(dir_, 7);
  ASSERT_TRUE(n);
  // Ten matching files less the seven kept: days 01 to 03 go, and 04 is the oldest left.
  EXPECT_EQ(*n, 3);
  auto names = Names();
  EXPECT_FALSE(names.count("kestiva-2026-01-03.log"));
  EXPECT_TRUE(names.count("kestiva-2026-01-04.log"));
  EXPECT_TRUE(names.count("other.log"));
  EXPECT_TRUE(names.count("kestiva-notes.txt"));
  EXPECT_TRUE(names.count("kestiva-2020-01-01.log"));
  // Keeping 0 turns pruning off; it does not delete everything.
  EXPECT_EQ(*PruneOld(dir_, 0), 0);
  EXPECT_FALSE(PruneOld(dir_ + "/missing", 7));
}

// Init makes a folder and today's file that an earlier version left open to
// others private. It redirects the process's standard error, so it runs in a
// child.
TEST_F(PruneTest, InitMakesExistingFolderAndFilePrivate) {
  std::string logs = dir_ + "/logs";
  std::string today = logs + "/" + FileNameFor(static_cast<long>(std::time(nullptr)));
  fs::create_directories(logs);
  std::ofstream(today) << "earlier\n";
  // Set explicitly, because the modes given at creation depend on the umask.
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
  ASSERT_EQ(chmod(today.c_str(), 0644), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running the exit handlers it inherited from the test program.
  if (pid == 0) _exit(Init(logs) ? 0 : 2);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(today.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Init redirects the process's standard error, so it runs in a child.
TEST_F(PruneTest, InitPrunesToSevenAndAppendsToTodaysFile) {
  // Dates in 2000 sort before today's file, so pruning always takes these first.
  for (int day = 1; day <= 10; ++day) Touch("kestiva-2000-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log");
  std::string today = FileNameFor(static_cast<long>(std::time(nullptr)));
  std::string logs = dir_ + "/sub/logs";
  fs::create_directories(logs);
  for (auto& e : fs::directory_iterator(dir_)) {
    // Touch writes into dir_ itself, so the files are moved to the logs folder afterwards; the
    // test for regular files passes over "sub".
    if (e.is_regular_file()) fs::rename(e.path(), logs + "/" + e.path().filename().string());
  }
  auto count = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(logs)) {
      (void)e;
      ++n;
    }
    return n;
  };
  // First start: ten earlier files pruned to seven, plus today's. Second
  // start: today's is among eight, so the oldest goes and today's is kept.
  const int want_after[] = {8, 7};
  for (int run = 0; run < 2; ++run) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto lf = Init(logs);
      if (!lf) _exit(2);
      // Reaches the log file only if Init redirected descriptor 2. Standard error is unbuffered,
      // so _exit loses nothing of it.
      fprintf(stderr, "crash report %d\n", run);
      _exit(lf->path == logs + "/" + today ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(count(), want_after[run]);
  }
  std::ifstream in(logs + "/" + today);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  struct stat st;
  ASSERT_EQ(stat((logs + "/" + today).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(body.find("crash report 0"), std::string::npos);
  EXPECT_NE(body.find("crash report 1"), std::string::npos);  // appended, not truncated
  // This line comes through the log writer, not through the captured standard error, so both ways
  // into the file are covered.
  EXPECT_NE(body.find("logging: writing to " + logs + "/" + today), std::string::npos);
}

}  // namespace
}  // namespace kestiva::logging
