#include "core/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"

namespace kestiva {
namespace {

// A fresh folder, removed with everything in it at the end of the test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestiva-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the folder, so a left-behind temporary file shows.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/a.txt";
  ASSERT_OK(WriteFileAtomic(path, "first version, longer than the second"));
  ASSERT_OK(WriteFileAtomic(path, "second"));
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});

  // Binary data and an empty file survive as written.
  std::string binary("\0\x01\xff\n\r", 5);
  ASSERT_OK(WriteFileAtomic(path, binary));
  EXPECT_EQ(Read(path), binary);
  ASSERT_OK(WriteFileAtomic(path, ""));
  EXPECT_EQ(Read(path), "");
}

TEST_F(FilesTest, ModeIsTheCallersWhateverTheUmask) {
  mode_t old = ::umask(077);
  Error e = WriteFileAtomic(dir_ + "/shared.conf", "x", 0644);
  ::umask(old);
  ASSERT_OK(e);
  EXPECT_EQ(Mode(dir_ + "/shared.conf"), 0644u);
}

TEST_F(FilesTest, FailedWritesLeaveTheTargetAndNoTemporaryFile) {
  // The target is a non-empty folder: the rename fails after the temporary
  // file was written.
  std::filesystem::create_directory(dir_ + "/taken");
  ASSERT_OK(WriteFileAtomic(dir_ + "/taken/inner", "keep"));
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/taken", "data").ok());
  EXPECT_EQ(Read(dir_ + "/taken/inner"), "keep");
  EXPECT_EQ(Names(), std::vector<std::string>{"taken"});

  // A missing folder fails before anything is written.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/a.txt", "data").ok());
  EXPECT_FALSE(WriteFileExclusive(dir_ + "/missing/a.txt", "data").has_value());
  EXPECT_EQ(Names(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, ExclusiveWriteNumbersTakenNames) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", {"report.pdf", "report (2).pdf", "report (3).pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
      {"notes", {"notes", "notes (2)"}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto got = WriteFileExclusive(dir_ + "/" + c.name, std::to_string(i));
      ASSERT_OK(got);
      EXPECT_EQ(*got, dir_ + "/" + c.want[i]) << c.name;
      EXPECT_EQ(Read(*got), std::to_string(i)) << c.name;
    }
  }
  // The first file is never replaced, and no temporary file is left.
  EXPECT_EQ(Read(dir_ + "/report.pdf"), "0");
  for (const auto& n : Names()) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

}  // namespace
}  // namespace kestiva
