#include "core/db/open.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

// A file that is not a database, or one whose pages are garbage, must be
// named in one line that says what to do, not answered with the SQL text of
// whichever schema statement first touched it.
TEST(OpenMailDatabase, ADamagedFileIsNamedInOneLine) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a database", std::string(8192, 'x')},
      {"garbage after a valid header", std::string("SQLite format 3\0", 16) + std::string(8192 - 16, '\xff')},
  };
  for (const auto& c : cases) {
    TestDir dir;
    {
      std::ofstream out(dir.path() + "/kestiva.db", std::ios::binary);
      out << c.bytes;
    }
    auto db = OpenMailDatabase(dir.path());
    ASSERT_FALSE(db) << c.name;
    const std::string& msg = db.error().Message();
    EXPECT_NE(msg.find(dir.path() + "/kestiva.db is damaged"), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << c.name << ": " << msg;
  }
}

// A folder given relative to the current one (a relative KESTIVA_DATA_DIR)
// opens the database inside it, not a URI whose host is the folder's name.
TEST(OpenMailDatabase, ARelativeFolderCountsFromTheCurrentOne) {
  TestDir dir;
  std::filesystem::create_directories(dir.path() + "/data");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = OpenMailDatabase("data");
  std::filesystem::current_path(was);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/kestiva.db"));
}

}  // namespace
}  // namespace kestiva::db
