#include "server/internal/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/base/assert_ok.h"
#include "core/encryption/base64.h"
#include "core/encryption/gcm.h"
#include "testing/tempdir.h"

namespace kestiva::server::vault {
namespace {

// Sets the three settings for one test and restores "unset" afterwards.
class Env {
 public:
  Env(const char* kind, std::string file, std::string key) {
    Set("KESTIVA_SYNC_SEALER", kind);
    Set("KESTIVA_SYNC_KEY_FILE", file);
    Set("KESTIVA_SYNC_KEY", key);
  }
  ~Env() {
    ::unsetenv("KESTIVA_SYNC_SEALER");
    ::unsetenv("KESTIVA_SYNC_KEY_FILE");
    ::unsetenv("KESTIVA_SYNC_KEY");
  }

 private:
  static void Set(const char* name, const std::string& v) {
    if (v.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, v.c_str(), 1);
    }
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(VaultTest, KeySources) {
  testing::TempDir dir("vault");
  const std::string file = dir.path() + "/sealer.key";
  const std::string b64 = encryption::Base64Encode(std::string(32, 'k'));
  {
    Env env("", "", "");
    auto v = New();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "localkey sealer needs KESTIVA_SYNC_KEY_FILE or KESTIVA_SYNC_KEY");
  }
  {
    // An unknown kind fails before any key is read (the file is not made).
    Env env("vaultd", file, "");
    auto v = New();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "KESTIVA_SYNC_SEALER=\"vaultd\" not supported yet (localkey only)");
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
  std::string sealed;
  {
    Env env("localkey", file, "");
    auto v = New();
    ASSERT_OK(v);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto s = (*v)->Seal("hello");
    ASSERT_OK(s);
    sealed = *s;
  }
  {
    // The same file again, and it wins over a valid base64 key.
    Env env("", file, b64);
    auto v = New();
    ASSERT_OK(v);
    auto opened = (*v)->Open(sealed);
    ASSERT_OK(opened);
    EXPECT_EQ(std::string_view(*opened), "hello");
  }
  {
    Env env("", "", b64);
    auto v = New();
    ASSERT_OK(v);
    EXPECT_FALSE((*v)->Open(sealed));  // another key
  }
  struct BadKey {
    const char* key;
    const char* want;
  };
  const BadKey bad[] = {
      {"not base64!", "KESTIVA_SYNC_KEY is not valid base64: "},
      {"AAAA", "KESTIVA_SYNC_KEY must decode to 32 bytes, got 3"},
  };
  for (const BadKey& b : bad) {
    Env env("", "", b.key);
    auto v = New();
    ASSERT_FALSE(v) << b.key;
    EXPECT_EQ(v.error().Message().rfind(b.want, 0), 0u) << v.error().Message();
  }
}

TEST(VaultTest, KeyFileOfTheWrongSizeIsRefusedAndKept) {
  testing::TempDir dir("vault");
  for (size_t n : {31u, 33u}) {
    const std::string file = dir.path() + "/k" + std::to_string(n);
    std::ofstream(file, std::ios::binary) << std::string(n, 'x');
    Env env("", file, "");
    auto v = New();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              "KESTIVA_SYNC_KEY_FILE " + file + " must hold exactly 32 bytes, has " + std::to_string(n));
    EXPECT_EQ(ReadAll(file), std::string(n, 'x'));
  }
}

TEST(VaultTest, MissingKeyFileOnAHubWithDataIsRefused) {
  testing::TempDir dir("vault");
  const std::string file = dir.path() + "/sealer.key";
  Env env("", file, "");
  auto v = New(Options{.create_key_file = false});
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrKeyFileMissing));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(VaultTest, SealedForms) {
  auto v = NewLocalKey(std::string(32, 'm'));
  ASSERT_OK(v);
  Sealer& s = **v;
  EXPECT_EQ(NewLocalKey("short").error().Message(), "localkey master key must be 32 bytes, got 5");

  auto a = s.Seal("secret");
  auto b = s.Seal("secret");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 6u + 28u);
  EXPECT_EQ(s.Open(std::string(11, 'x')).error().Message(), "sealed blob too short");
  EXPECT_TRUE(Is(s.Open(std::string(12, 'x')).error(), encryption::ErrAuthFailed));
  for (size_t i = 0; i < a->size(); ++i) {
    std::string flipped = *a;
    flipped[i] ^= 0x04;
    EXPECT_FALSE(s.Open(flipped)) << "byte " << i;
  }

  const Place here{"user_key", "u1", "u1"};
  auto bound = s.SealAt(here, "dek");
  ASSERT_OK(bound);
  EXPECT_EQ(bound->rfind("kv2:", 0), 0u);
  auto back = s.OpenAt(here, *bound);
  ASSERT_OK(back);
  EXPECT_EQ(std::string_view(*back), "dek");
  // Moved to another user, row or purpose, it no longer opens.
  for (const Place& elsewhere : {Place{"user_key", "u2", "u1"}, Place{"user_key", "u1", "u2"},
                                 Place{"secret", "u1", "u1"}}) {
    EXPECT_FALSE(s.OpenAt(elsewhere, *bound)) << elsewhere.purpose << " " << elsewhere.user_id;
  }
  // Values sealed before the bound form still open anywhere.
  auto old = s.OpenAt(here, *a);
  ASSERT_OK(old);
  EXPECT_EQ(std::string_view(*old), "secret");
}

}  // namespace
}  // namespace kestiva::server::vault
