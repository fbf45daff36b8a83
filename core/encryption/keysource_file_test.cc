/*
 * Exercises FileKeyStore on the real file system, each time in a temporary directory. The tests
 * cover the round trip of a key, file naming, the missing file, refused files, permission repair
 * and the marker. WriteText plants files without going through the store, so that ReadKey meets
 * content and modes which WriteKey would not produce.
 */
#include "core/encryption/keysource_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/encryption/base64.h"
#include "core/encryption/test_util.h"

namespace kestiva::encryption {
namespace {

using ::testing::HasSubstr;
using testutil::Exists;
using testutil::Mode;

// Exactly 32 bytes, since both WriteKey and DecodeKeyText refuse other lengths.
const std::string kStoredKey(32, '\x5a');

// The chmod sets the exact mode, because the stream creates the file with a mode that depends on
// the umask. The temporary stream is closed at the end of its statement, so the text is written
// out by then.
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(FileKeyStoreTest, WritesPrivateFileAndReadsItBack) {
  testutil::TempDir tmp;
  // Two levels below the temporary directory, so the write has to create the parent as well; its
  // mode is checked below.
  FileKeyStore store(tmp.path + "/data/keys");
  ASSERT_FALSE(store.WriteKey("com.kestiva", "master-key", kStoredKey));

  std::string path = tmp.path + "/data/keys/com.kestiva.master-key.key";
  EXPECT_EQ(store.KeyPath("com.kestiva", "master-key"), path);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(tmp.path + "/data/keys"), 0700u);
  EXPECT_EQ(Mode(tmp.path + "/data"), 0700u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, Base64Encode(kStoredKey) + "\n");
  EXPECT_EQ(store.ReadKey("com.kestiva", "master-key").value(), kStoredKey);

  // The rename must have used up the temporary file, leaving none behind.
  for (auto& entry : std::filesystem::directory_iterator(tmp.path + "/data/keys")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp-key-")));
  }
  EXPECT_EQ(store.WriteKey("s", "a", std::string(31, 'x')).Message(),
            "encryption: key is 31 bytes, want 32");
}

TEST(FileKeyStoreTest, NamesCannotLeaveTheDirectory) {
  testutil::TempDir tmp;
  FileKeyStore store(tmp.path);
  // Only the slashes and the space change: "../../etc" turns into ".._.._etc" and stays one file
  // name.
  EXPECT_EQ(store.KeyPath("../../etc", "a b/c"), tmp.path + "/.._.._etc.a_b_c.key");
  EXPECT_EQ(store.MarkerPath("com.kestiva", "master-key"),
            tmp.path + "/com.kestiva.master-key.in-keyring");
}

TEST(FileKeyStoreTest, MissingFileIsDistinguished) {
  testutil::TempDir tmp;
  // Even the directory is absent here, and this must still read as a missing key file rather than
  // a directory error.
  FileKeyStore store(tmp.path + "/never-made");
  auto key = store.ReadKey("com.kestiva", "master-key");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), kErrNoKeyFile));
}

// Each case gets a fresh 0700 directory, lets arrange put something at the key path or alter the
// directory, and expects ReadKey to fail with the given text.
TEST(FileKeyStoreTest, RefusesUnsafeOrDamagedFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& key_path)> arrange;
    const char* want;
  } cases[] = {
      {"symlink",
       [](const std::string& dir, const std::string& p) {
         // The link's target holds a valid key, so the refusal can only come from the link itself.
         WriteText(dir + "/elsewhere", Base64Encode(kStoredKey));
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), p.c_str()), 0);
       },
       "(refusing a symlink or unreadable file)"},
      {"other owner",
       [](const std::string&, const std::string& p) {
         WriteText(p, Base64Encode(kStoredKey));
         // Giving a file to another user normally needs root, so without that right the case
         // cannot be set up.
         if (::chown(p.c_str(), ::geteuid() + 4242, -1) != 0) GTEST_SKIP() << "cannot chown";
       },
       "is not owned by the current user; refusing to use it"},
      {"31 bytes",
       [](const std::string&, const std::string& p) { WriteText(p, Base64Encode(std::string(31, 'k')) + "\n"); },
       "is 31 bytes, want 32"},
      {"not base64",
       [](const std::string&, const std::string& p) { WriteText(p, "@@@@\n"); },
       "is not valid base64"},
      {"directory", [](const std::string&, const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "is not a regular file; refusing to use it"},
      {"dir of other owner",
       [](const std::string& dir, const std::string& p) {
         // The file itself is valid and stays with the current user, so it is the directory check
         // that must refuse.
         WriteText(p, Base64Encode(kStoredKey));
         if (::chown(dir.c_str(), ::geteuid() + 4242, -1) != 0) GTEST_SKIP() << "cannot chown";
       },
       "is not owned by the current user; refusing to use it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    std::string dir = tmp.path + "/keys";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    FileKeyStore store(dir);
    std::string path = store.KeyPath("com.kestiva", "master-key");
    c.arrange(dir, path);
    // GTEST_SKIP inside arrange returns from the lambda alone, so the skip has to be noticed here
    // before ReadKey runs on a half-made setup.
    if (::testing::Test::IsSkipped()) return;
    auto key = store.ReadKey("com.kestiva", "master-key");
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().Message(), HasSubstr(c.want));
    // A refused file must stay distinct from a missing one.
    EXPECT_FALSE(Is(key.error(), kErrNoKeyFile));
  }
}

TEST(FileKeyStoreTest, RepairsOpenPermissionsWithAWarning) {
  testutil::TempDir tmp;
  testutil::LogCapture log;
  std::string dir = tmp.path + "/keys";
  // The umask can remove bits from mkdir's mode; with 077 the directory would start at 0700 and
  // need no repair. The chmod that follows fixes it at 0755.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0755);
  FileKeyStore store(dir);
  std::string path = store.KeyPath("com.kestiva", "master-key");
  WriteText(path, Base64Encode(kStoredKey) + "\n", 0644);

  EXPECT_EQ(store.ReadKey("com.kestiva", "master-key").value(), kStoredKey);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  // The %#o format prints the leading zero, hence 0644 in the text.
  EXPECT_THAT(log.All(), HasSubstr("key file " + path + " had mode 0644; repairing to 0600"));
  EXPECT_THAT(log.All(), HasSubstr("key dir " + dir + " had mode 0755; repairing to 0700"));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(Base64Encode(kStoredKey))));
}

TEST(FileKeyStoreTest, MarkerAndRemoval) {
  testutil::TempDir tmp;
  FileKeyStore store(tmp.path + "/keys");
  EXPECT_FALSE(store.MarkerExists("s", "a"));
  ASSERT_FALSE(store.WriteMarker("s", "a"));
  EXPECT_TRUE(store.MarkerExists("s", "a"));
  // The marker speaks by its existence, so it must be empty.
  EXPECT_EQ(std::filesystem::file_size(store.MarkerPath("s", "a")), 0u);
  // A second write finds the marker and returns success without replacing it.
  ASSERT_FALSE(store.WriteMarker("s", "a"));

  ASSERT_FALSE(store.WriteKey("s", "a", kStoredKey));
  EXPECT_FALSE(store.RemoveKey("s", "a"));
  EXPECT_FALSE(Exists(store.KeyPath("s", "a")));
  EXPECT_FALSE(store.RemoveKey("s", "a"));  // already gone is fine
}

}  // namespace
}  // namespace kestiva::encryption
