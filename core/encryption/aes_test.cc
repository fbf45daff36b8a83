/*
 * Checks sealing under explicit keys, the choice of master key, and the process-wide key state.
 * The first two groups call EncryptWithKey, DecryptWithKey and ResolveMasterKey directly, which
 * leave the cached key alone. The death tests use Encrypt, Decrypt and SetKeySource, whose state
 * can be set only once per process, and judge each child by its exit code and error output.
 */
#include "core/encryption/aes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/mman.h>

#include <cstdlib>

#include "core/encryption/base64.h"

namespace kestiva::encryption {
namespace {

using ::testing::HasSubstr;

const std::string kKey(32, 'k');

TEST(SealTest, RoundTripUsesFreshNonceAndDocumentedLength) {
  // The cases cover an empty value, which still yields a nonce and a tag, and bytes that are not
  // text. The last string needs its explicit length, because it contains a zero byte that would
  // otherwise end it.
  for (std::string plain : {std::string(), std::string("hunter2"), std::string(1000, 'x'),
                            std::string("\xff\x00\xfe", 3)}) {
    auto a = EncryptWithKey(kKey, plain);
    auto b = EncryptWithKey(kKey, plain);
    ASSERT_TRUE(a && b);
    // Equal plaintexts under one key must differ once sealed, which shows that the nonce is not
    // fixed.
    EXPECT_NE(*a, *b);
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(Base64Decode(*a)->size(), 28 + plain.size());
    EXPECT_EQ(DecryptWithKey(kKey, *a).value(), plain);
    EXPECT_EQ(DecryptWithKey(kKey, *b).value(), plain);
  }
}

TEST(SealTest, OpenRefusesDamagedOrForeignValues) {
  std::string sealed = EncryptWithKey(kKey, "secret").value();
  std::string raw = Base64Decode(sealed).value();

  // Flipping one bit in each byte covers all three parts: for the 6-byte "secret" the blob has 34
  // bytes, with the nonce at 0 to 11, the ciphertext at 12 to 17 and the tag at 18 to 33.
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] ^= 1;
    EXPECT_FALSE(DecryptWithKey(kKey, Base64Encode(bad))) << "byte " << i;
  }
  EXPECT_FALSE(DecryptWithKey(std::string(32, 'o'), sealed));
  // This is valid base64, but it decodes to 5 bytes, fewer than a nonce needs.
  EXPECT_EQ(DecryptWithKey(kKey, Base64Encode("short")).error().Message(), "ciphertext too short");
  // Its 11 characters are not a multiple of four, so the decoder refuses it on length before
  // looking at any character.
  EXPECT_FALSE(DecryptWithKey(kKey, "not base64!"));
  EXPECT_FALSE(EncryptWithKey(std::string(31, 'k'), "x"));
}

TEST(SealTest, RefusesValuesTheCipherCannotCount) {
  // Zero pages mapped on demand: a valid range of 3 GiB that costs no memory
  // as long as nothing reads it all.
  constexpr size_t kSpan = size_t{3} << 30;
  void* span = ::mmap(nullptr, kSpan, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(span, MAP_FAILED);
  std::string_view zeros(static_cast<const char*>(span), kSpan);

  // One byte over the limit is enough to be refused, and the size check comes before any byte is
  // read.
  auto sealed = EncryptWithKey(kKey, zeros.substr(0, kMaxSealedPlaintext + 1));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "cipher: value too large to seal (2147483648 bytes, at most 2147483647)");
  // The zero bytes are not base64 either, so getting the size message proves that the length is
  // checked before decoding starts.
  auto opened = DecryptWithKey(kKey, zeros);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "cipher: sealed value too large (3221225472 bytes, at most 2863311568)");
  ::munmap(span, kSpan);
}

// Computes the expected key separately from ResolveMasterKey, so that the table below does not
// depend on the code under test.
std::string Sha256(std::string_view s) {
  std::string d(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

TEST(MasterKeyTest, EnvironmentDecidesWhenNoSourceIsInstalled) {
  struct Case {
    const char* kestiva;
    const char* quorla;
    std::string want;  // empty: refusal
  } cases[] = {
      {"main-pass", "", Sha256("main-pass")},
      {"main-pass", "old-pass", Sha256("main-pass")},
      {"", "old-pass", Sha256("old-pass")},
      {"", "", ""},
  };
  // Both variables are set in each round, to an empty string where the case has none, so nothing
  // carries over from the round before and empty is shown to count as unset.
  for (const auto& c : cases) {
    ::setenv("KESTIVA_ENCRYPTION_KEY", c.kestiva, 1);
    ::setenv("QUORLA_ENCRYPTION_KEY", c.quorla, 1);
    auto key = ResolveMasterKey(nullptr);
    if (c.want.empty()) {
      ASSERT_FALSE(key);
      EXPECT_THAT(key.error().Message(),
                  HasSubstr("no KeySource installed AND KESTIVA_ENCRYPTION_KEY is unset"));
    } else {
      EXPECT_EQ(key.value(), c.want) << c.kestiva << "/" << c.quorla;
    }
  }
  ::unsetenv("KESTIVA_ENCRYPTION_KEY");
  ::unsetenv("QUORLA_ENCRYPTION_KEY");
}

// Gives the same prepared result on each call, whether a key or an error, so a test can choose
// what ResolveMasterKey receives.
struct FixedSource : KeySource {
  Result<SecretString> out;
  explicit FixedSource(Result<SecretString> o) : out(std::move(o)) {}
  Result<SecretString> GetOrCreateKey() override { return out; }
};

TEST(MasterKeyTest, InstalledSourceFailuresStopWithTheirText) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "ignored when a source is installed", 1);
  // The raw key must come back unchanged: a source's bytes are used as they are, while an
  // environment value is hashed.
  FixedSource good(SecretString(32, 'g'));
  EXPECT_EQ(ResolveMasterKey(&good).value(), std::string(32, 'g'));

  FixedSource failing(Fail(Error::New("keyring: read \"com.kestiva\": boom")));
  EXPECT_EQ(ResolveMasterKey(&failing).error().Message(),
            "encryption: custom KeySource failed in production build: keyring: read \"com.kestiva\": boom");

  // One byte short is refused, not padded.
  FixedSource short_key(SecretString(31, 's'));
  EXPECT_EQ(ResolveMasterKey(&short_key).error().Message(),
            "encryption: KeySource returned 31 bytes, want 32");
  ::unsetenv("KESTIVA_ENCRYPTION_KEY");
}

// The process-wide key: each case runs in a child so that the parent's
// once-only state stays untouched.
TEST(MasterKeyDeathTest, ProcessStopsWithoutAKey) {
  // In this style the child re-executes the test binary instead of carrying on from a bare fork,
  // so it starts with fresh once-only state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::unsetenv("KESTIVA_ENCRYPTION_KEY");
  ::unsetenv("QUORLA_ENCRYPTION_KEY");
  EXPECT_EXIT((void)Encrypt("x"), ::testing::ExitedWithCode(1), "refusing to start");
  EXPECT_EXIT(
      {
        SetKeySource(std::make_shared<FixedSource>(Fail(Error::New("no keyring"))));
        (void)Decrypt("x");
      },
      ::testing::ExitedWithCode(1), "custom KeySource failed in production build: no keyring");
  EXPECT_EXIT(
      {
        SetKeySource(std::make_shared<FixedSource>(SecretString(32, 'a')));
        SetKeySource(std::make_shared<FixedSource>(SecretString(32, 'b')));
      },
      ::testing::ExitedWithCode(1), "already set; call exactly once at startup");
  // No source was installed before, so the already-set check passes and it is the key cached by
  // Encrypt that stops the process.
  EXPECT_EXIT(
      {
        ::setenv("KESTIVA_ENCRYPTION_KEY", "k", 1);
        (void)Encrypt("x");
        SetKeySource(std::make_shared<FixedSource>(SecretString(32, 'b')));
      },
      ::testing::ExitedWithCode(1), "called after Encrypt/Decrypt already cached a key");
}

TEST(MasterKeyDeathTest, InstalledSourceKeySealsAndOpens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 only when the installed key, not the environment, is used.
  EXPECT_EXIT(
      {
        ::setenv("KESTIVA_ENCRYPTION_KEY", "env", 1);
        SetKeySource(std::make_shared<FixedSource>(SecretString(32, 'i')));
        auto sealed = Encrypt("pw");
        bool ok = sealed && Decrypt(*sealed).value_or("") == "pw" &&
                  DecryptWithKey(std::string(32, 'i'), *sealed).value_or("") == "pw";
        std::exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestiva::encryption
