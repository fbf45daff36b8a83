// Phone uploads staged on the hub: the size limit at its edge, the
// metadata, the per-user share, the ids a send may name, and the sweep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/keys/keys.h"
#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/shared_sends.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_upload_test {
namespace {

const std::string kKey(32, 'k');

class LumbetUploadTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    AttachPhone(*engine_, &lumbet_);
    auto sealed = sealer_.Seal(UserKeyPlace("u1"), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey("u1", *sealed);
  }
  static std::string Seal(std::string_view plain, const std::string& key = kKey) {
    auto s = keys::EncryptWithKey(key, plain);
    EXPECT_OK(s);
    return *s;
  }
  std::string Dir() const { return dir_.path() + "/lumbet_uploads/u1"; }
  cloudsync::testing::MemoryLumbetStore lumbet_;
};

TEST_F(LumbetUploadTest, AFileUpToTwentyFiveMebibytesIsStagedWithItsMetadata) {
  const std::string big(26214400, 'a');
  auto id = engine_->StageLumbetUpload("u1", Seal(R"({"filename":"scan.pdf","mimeType":"application/pdf"})"),
                                       Seal(big));
  ASSERT_OK(id);
  EXPECT_EQ(id->size(), 32u);
  auto uploads = DirUploadStore(dir_.path());
  auto f = uploads->Resolve("u1", *id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "scan.pdf");
  EXPECT_EQ(std::filesystem::file_size(f->path), big.size());
  EXPECT_EQ(std::filesystem::status(f->path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(Dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  struct Case {
    const char* name;
    std::string meta, blob, want;
  } cases[] = {
      {"one byte more", "", Seal(big + "a"), "lumbet upload too large"},
      {"an empty file", "", Seal(""), "empty upload"},
      {"sealed with another key", "", Seal("x", std::string(32, 'x')), "decrypt upload: "},
  };
  for (const Case& c : cases) {
    auto got = engine_->StageLumbetUpload("u1", c.meta, c.blob);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << got.error().Message();
  }
  EXPECT_TRUE(Is(engine_->StageLumbetUpload("u1", "", Seal(big + "a")).error(), api::ErrLumbetUploadTooLarge));

  // No metadata, or metadata that does not open: empty values, staged.
  auto bare = engine_->StageLumbetUpload("u1", Seal("not json"), Seal("hello"));
  ASSERT_OK(bare);
  std::ifstream meta(Dir() + "/" + *bare + ".meta");
  std::string text((std::istreambuf_iterator<char>(meta)), {});
  EXPECT_EQ(text, R"({"filename":"","mimeType":""})");
  EXPECT_EQ(uploads->Resolve("u1", *bare)->filename, "");
  // Only the id as made names it.
  std::string upper = *bare;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(uploads->Resolve("u1", upper));
  EXPECT_FALSE(uploads->Resolve("u1", "../u2/" + *bare));
  uploads->Remove("u1", *bare);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + *bare));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + *bare + ".meta"));

  // Without a key nothing is staged.
  EXPECT_EQ(engine_->StageLumbetUpload("u2", "", Seal("x")).error().Message(), "no key for user u2");
}

TEST_F(LumbetUploadTest, AUserStagesAtMostThirtyTwoFilesAndTheSweepTakesTheOldOnes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    auto id = engine_->StageLumbetUpload("u1", "", Seal("file " + std::to_string(i)));
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  auto full = engine_->StageLumbetUpload("u1", "", Seal("one more"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), api::ErrLumbetUploadsFull));

  // Two hours and a second old goes, an hour old stays.
  const auto now = std::filesystem::file_time_type::clock::now();
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto age = i < 30 ? std::chrono::hours(2) + std::chrono::seconds(1) : std::chrono::hours(1);
    for (const std::string& suffix : {std::string(), std::string(".meta")}) {
      std::filesystem::last_write_time(Dir() + "/" + ids[i] + suffix, now - age);
    }
  }
  engine_->gcLumbetUploads();
  auto uploads = DirUploadStore(dir_.path());
  EXPECT_FALSE(uploads->Resolve("u1", ids[0]));
  EXPECT_TRUE(uploads->Resolve("u1", ids[30]));
  EXPECT_TRUE(std::filesystem::is_directory(Dir()));
  EXPECT_OK(engine_->StageLumbetUpload("u1", "", Seal("room again")));
}

}  // namespace
}  // namespace lumbet_upload_test
}  // namespace kestiva::server::cloudsync
