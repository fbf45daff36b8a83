// Outbox files on disk: where a reference lands, durability of the write,
// and the lenient delete.
#include "core/services/operations/outbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/base/assert_ok.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::services::operations {
namespace {

// A folder that cannot be opened gives an empty set, just like an empty one. Names starting with a
// dot are kept, so a hidden leftover file would be counted too.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

// A failed stat is recorded but does not stop the test; the zeroed struct then yields mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(OutboxTest, ReferencesMapToOneFileInsideTheFolder) {
  db::TestDir dir;
  Outbox box = Outbox::InDir(dir.path());
  struct Case {
    std::string ref, file;
  };
  // Only the part after the last slash names the file, so the last parts here must differ for
  // three files to result.
  const Case cases[] = {{"3f0c", "3f0c.eml"}, {"a/b/c", "c.eml"}, {"../../etc/passwd", "passwd.eml"}};
  for (const Case& c : cases) {
    ASSERT_OK(box.saveOutboxRaw(c.ref, "raw " + c.ref));
    EXPECT_TRUE(Entries(dir.path() + "/outbox").count(c.file)) << c.ref;
    auto back = box.loadOutboxRaw(c.ref);
    ASSERT_OK(back);
    EXPECT_EQ(*back, "raw " + c.ref);
  }
  EXPECT_EQ(Entries(dir.path() + "/outbox").size(), 3u) << "nothing outside the three files, no temporaries";
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"outbox"});
  EXPECT_EQ(ModeOf(dir.path() + "/outbox"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() + "/outbox/c.eml"), 0600u);
  EXPECT_TRUE(box.saveOutboxRaw("a/", "x")) << "a reference that names no file fails";
}

TEST(OutboxTest, RewriteReplacesAndDeleteIsIdempotent) {
  db::TestDir dir;
  Outbox box = Outbox::InDir(dir.path());
  // 3 << 20 is 3,145,728 bytes, so a rewrite that did not cut the old content would leave a tail
  // of x after "short".
  std::string big(3 << 20, 'x');
  ASSERT_OK(box.saveOutboxRaw("r1", big));
  ASSERT_OK(box.saveOutboxRaw("r1", "short"));
  auto back = box.loadOutboxRaw("r1");
  ASSERT_OK(back);
  EXPECT_EQ(*back, "short");

  box.deleteOutboxRaw("r1");
  // The file is already gone here; the delete returns nothing, so the load below is what shows the
  // result.
  box.deleteOutboxRaw("r1");
  auto gone = box.loadOutboxRaw("r1");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("No such file"), std::string::npos) << gone.error().Message();
}

TEST(OutboxTest, DataDirectoryErrorsComeBackUnchanged) {
  const Error unresolved = Error::New("app data dir: HOME is not set");
  Outbox box([&]() -> Result<std::string> { return Fail(unresolved); });
  EXPECT_TRUE(Is(box.saveOutboxRaw("r", "x"), unresolved));
  auto loaded = box.loadOutboxRaw("r");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), unresolved));

  // Directories cannot be created under /proc, even by root, so the save fails at making its
  // folder.
  Outbox blocked = Outbox::InDir("/proc/self/nonexistent-parent");
  Error err = blocked.saveOutboxRaw("r", "x");
  ASSERT_TRUE(err);
  // rfind starting at position 0 can match only there, which makes this a prefix check.
  EXPECT_EQ(err.Message().rfind("create outbox dir: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace kestiva::services::operations
