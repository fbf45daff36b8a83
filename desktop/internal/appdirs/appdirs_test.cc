#include "desktop/internal/appdirs/appdirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kestiva::appdirs {
namespace {

namespace fs = std::filesystem;

// Points HOME and the two variables at a fresh folder for each test.
class AppDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appdirs-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("KESTIVA_DATA_DIR");
    unsetenv("KESTIVA_ARCHIVE_DIR");
  }
  void TearDown() override { fs::remove_all(home_); }
  void Touch(const std::string& rel, const std::string& body = "x") {
    fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel) << body;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(home_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& rel) { return fs::exists(home_ + "/" + rel); }
  std::string home_;
};

TEST_F(AppDirsTest, ResolvesDefaultsAndEnvironment) {
  auto d = AppDataDir();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, home_ + "/.kestiva");
  struct stat st;
  ASSERT_EQ(stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ArchiveDir(), home_ + "/Kestiva");

  setenv("KESTIVA_DATA_DIR", (home_ + "/custom/deep").c_str(), 1);
  EXPECT_EQ(*AppDataDir(), home_ + "/custom/deep");
  EXPECT_TRUE(fs::is_directory(home_ + "/custom/deep"));

  // A relative value counts from the current folder and comes back
  // absolute, as every path built on it must be.
  const fs::path was = fs::current_path();
  fs::current_path(home_);
  setenv("KESTIVA_DATA_DIR", "rel/./data/", 1);
  auto rel = AppDataDir();
  fs::current_path(was);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, home_ + "/rel/data");
  EXPECT_TRUE(fs::is_directory(home_ + "/rel/data"));

  setenv("KESTIVA_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(*AppDataDir(), home_ + "/.kestiva");

  Touch("afile");
  setenv("KESTIVA_DATA_DIR", (home_ + "/afile").c_str(), 1);
  auto bad = AppDataDir();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("create app data dir " + home_ + "/afile: ", 0), 0u) << bad.error().Message();
}

TEST_F(AppDirsTest, ExistingDirectoriesAreMadePrivate) {
  struct Case {
    const char* env;  // variable pointing at the directory, or null for the default
    const char* rel;
    std::function<Result<std::string>()> resolve;
  } cases[] = {
      {nullptr, ".kestiva", AppDataDir},
      {nullptr, "Kestiva", ArchiveDir},
      {"KESTIVA_DATA_DIR", "data-here", AppDataDir},
      {"KESTIVA_ARCHIVE_DIR", "archive-here", ArchiveDir},
  };
  for (const auto& c : cases) {
    fs::create_directories(home_ + "/" + c.rel);
    ASSERT_EQ(chmod((home_ + "/" + c.rel).c_str(), 0755), 0);
    if (c.env) setenv(c.env, (home_ + "/" + c.rel).c_str(), 1);
    auto d = c.resolve();
    ASSERT_TRUE(d) << c.rel << ": " << d.error().Message();
    struct stat st;
    ASSERT_EQ(stat(d->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.rel;
    if (c.env) unsetenv(c.env);
  }
  if (geteuid() == 0) {
    // Someone else's directory is refused, not adopted.
    fs::create_directories(home_ + "/theirs");
    ASSERT_EQ(chown((home_ + "/theirs").c_str(), 65534, 65534), 0);
    setenv("KESTIVA_DATA_DIR", (home_ + "/theirs").c_str(), 1);
    auto theirs = AppDataDir();
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().Message(), "app data dir " + home_ + "/theirs: not owned by the current user");
  }
}

TEST_F(AppDirsTest, MigratesOnlyWhenTheNewPlaceIsFree) {
  Touch(".tovrin/tovrin.db", "db");
  Touch(".tovrin/tovrin.db-wal", "wal");
  Touch("Tovrin/note.md");
  // The variables never redirect the migration.
  setenv("KESTIVA_DATA_DIR", (home_ + "/elsewhere").c_str(), 1);
  ASSERT_FALSE(MigrateLegacyDataDirs());
  EXPECT_FALSE(Has(".tovrin"));
  EXPECT_EQ(Read(".kestiva/kestiva.db"), "db");
  EXPECT_EQ(Read(".kestiva/kestiva.db-wal"), "wal");
  EXPECT_FALSE(Has(".kestiva/kestiva.db-shm"));
  EXPECT_TRUE(Has("Kestiva/note.md"));
  EXPECT_FALSE(Has("elsewhere"));
}

TEST_F(AppDirsTest, LeavesBothWhenBothExist) {
  Touch(".tovrin/old");
  Touch(".kestiva/kestiva.db", "new");
  Touch(".kestiva/tovrin.db", "old");
  ASSERT_FALSE(MigrateLegacyDataDirs());
  EXPECT_TRUE(Has(".tovrin/old"));
  EXPECT_EQ(Read(".kestiva/kestiva.db"), "new");
  EXPECT_EQ(Read(".kestiva/tovrin.db"), "old");
}

TEST_F(AppDirsTest, FailedDatabaseRenameNeverSeparatesItFromItsLog) {
  Touch(".kestiva/tovrin.db", "db");
  Touch(".kestiva/tovrin.db-wal", "wal");
  // A directory in the way of the database's new name makes its rename fail.
  fs::create_directories(home_ + "/.kestiva/kestiva.db-shm");
  Touch(".kestiva/tovrin.db-shm", "shm");
  Error e = MigrateLegacyDataDirs();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("rename " + home_ + "/.kestiva/tovrin.db-shm: ", 0), 0u) << e.Message();
  // The database was not moved away from where its log can still be found
  // by the next attempt, and the next attempt completes once the way is free.
  EXPECT_EQ(Read(".kestiva/tovrin.db"), "db");
  fs::remove(home_ + "/.kestiva/kestiva.db-shm");
  ASSERT_FALSE(MigrateLegacyDataDirs());
  EXPECT_EQ(Read(".kestiva/kestiva.db"), "db");
  EXPECT_EQ(Read(".kestiva/kestiva.db-wal"), "wal");
  EXPECT_EQ(Read(".kestiva/kestiva.db-shm"), "shm");
}

}  // namespace
}  // namespace kestiva::appdirs
