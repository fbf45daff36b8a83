// The hub's body cache between two desktops: bodies sealed and gzipped on
// the way, silent on every failure, uploads off the caller's task in a
// bounded queue, and a hub field that would inflate past the body limit.
#include <gtest/gtest.h>

#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/internal.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubPairing;
using kestiva::testing::FakeHubRecords;
using testdesk::Desktop;

// SetUp pairs the two desktops but leaves B without the group key, which the no-key test relies
// on. Tests that need the key call Share first.
class BodyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "body-cache-test-key", 0);
    auto hub = FakeHub::Start("no-shared-token");
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    records_ = FakeHubRecords::Attach(*hub_);
    pairing_ = FakeHubPairing::Attach(*hub_);
    a_.Open(kUUID, *hub_);
    b_.Open(kUUID, *hub_);
    ASSERT_OK(a_.engine->SetServerURL(hub_->BaseURL()));
    ASSERT_OK(b_.engine->SetServerURL(hub_->BaseURL()));
    auto code = a_.engine->PairNew(Context());
    ASSERT_OK(code);
    ASSERT_OK(b_.engine->PairClaim(Context(), *code));
  }

  // A syncs before B, and B must then hold the key. A failed assertion here leaves only this
  // helper, not the test that called it.
  void Share() {
    ASSERT_OK(a_.engine->syncNow(Context()));
    ASSERT_OK(b_.engine->syncNow(Context()));
    ASSERT_TRUE(b_.engine->dek().has_value());
  }

  static constexpr const char* kUUID = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
  // Mixed case on purpose: the first test stores under this address and reads under its lowercase
  // form.
  static constexpr const char* kMe = "Me@Example.com";
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubRecords> records_;
  std::shared_ptr<FakeHubPairing> pairing_;
  Desktop a_, b_;
};

// The second case has no plain text: an empty field travels as an empty string, and one filled
// field is enough for the body to be found.
TEST_F(BodyCacheTest, ABodyStoredByOneDesktopIsReadByTheOther) {
  Share();
  struct Case {
    const char* mid;
    std::string plain, html;
  } cases[] = {{"<both@x>", "Hello", "<p>Hello</p>"}, {"<html-only@x>", "", "<p>Only</p>"}};
  for (const auto& c : cases) {
    a_.engine->PushBody(kMe, c.mid, c.plain, c.html);
    // The upload runs on A's worker thread, so without this wait B could ask before the body is
    // stored.
    ASSERT_TRUE(a_.engine->WaitBodyUploads(std::chrono::seconds(10)));
    auto got = b_.engine->GetCachedBody("me@example.com", c.mid);
    ASSERT_TRUE(got.has_value()) << c.mid;
    EXPECT_EQ(got->Plain, c.plain);
    EXPECT_EQ(got->HTML, c.html);
  }
  // The hub holds neither text.
  for (const auto& r : hub_->Requests()) EXPECT_EQ(r.body.find("Hello"), std::string::npos);
  EXPECT_FALSE(b_.engine->GetCachedBody(kMe, "<absent@x>").has_value());
}

TEST_F(BodyCacheTest, NoKeyOrAnAccountOutOfSyncMeansNoRequest) {
  // B has no key yet.
  b_.engine->PushBody(kMe, "<m@x>", "text", "");
  EXPECT_FALSE(b_.engine->GetCachedBody(kMe, "<m@x>").has_value());
  Share();
  // B now has the key, so the account's own switch is the only thing left to stop the requests.
  ASSERT_OK(db::SetAccountCrossDeviceSync(*b_.db, b_.account, false));
  b_.engine->PushBody(kMe, "<m@x>", "text", "");
  EXPECT_FALSE(b_.engine->GetCachedBody(kMe, "<m@x>").has_value());
  // Drains the queue first, so that an upload queued by mistake would show in the count below,
  // which covers both halves of the test.
  ASSERT_TRUE(b_.engine->WaitBodyUploads(std::chrono::seconds(10)));
  EXPECT_EQ(hub_->Count("/cache/body"), 0u);
}

TEST_F(BodyCacheTest, FieldsThatDoNotOpenOrInflateTooFarAreNotFound) {
  Share();
  const std::string key = *b_.engine->dek();
  // 40 MiB of zeros against the 32 MiB limit on an inflated field, yet under 1 MiB once gzipped,
  // so only the inflating side can notice the size.
  std::string bomb = gzipStr(std::string(40u << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  struct Case {
    const char* name;
    std::string plain, html;
    bool found;
    std::string want_plain;
  } cases[] = {
      {"another key", *keys::EncryptString(std::string(32, 'x'), gzipStr("secret")), "", false, ""},
      {"over the body limit", *keys::EncryptString(key, bomb), "", false, ""},
      {"not gzip inside", *keys::EncryptString(key, "as stored"), "", true, "as stored"},
  };
  // A field sealed with another key opens as empty, and two empty fields mean not found. The
  // oversized one is given up while inflating. Text without the gzip magic bytes is returned as
  // stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->Handle("GET", "/cache/body", [c](const FakeHub::Request&) {
      FakeHub::Response r;
      r.body = nlohmann::json{{"bodyPlain", c.plain}, {"bodyHtml", c.html}}.dump();
      return r;
    });
    auto got = b_.engine->GetCachedBody(kMe, "<m@x>");
    ASSERT_EQ(got.has_value(), c.found);
    if (got) { EXPECT_EQ(got->Plain, c.want_plain); }
  }
}

TEST_F(BodyCacheTest, UploadsWaitInABoundedQueueThatDropsTheOldest) {
  Share();
  FakeHub::RouteMode slow;
  slow.latency = std::chrono::milliseconds(300);
  // Only the first request is slow, which keeps the worker busy while the queue fills.
  slow.times = 1;
  hub_->SetMode("/cache/body", slow);
  a_.engine->PushBody(kMe, "<first@x>", "1", "");
  // Waits up to 10 seconds (2000 times 5 ms) for the first upload to reach the hub. By then it has
  // left the queue and takes none of the 64 places.
  for (int i = 0; i < 2000 && hub_->Count("/cache/body") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hub_->Count("/cache/body"), 1u);
  // The caller never waits on the hub meanwhile.
  for (int i = 0; i < 70; ++i) a_.engine->PushBody(kMe, "<m" + std::to_string(i) + "@x>", "t", "");
  ASSERT_TRUE(a_.engine->WaitBodyUploads(std::chrono::seconds(20)));
  std::set<std::string> sent;
  for (const auto& r : hub_->Requests()) {
    if (r.path == "/cache/body") sent.insert(nlohmann::json::parse(r.body).value("messageId", ""));
  }
  // 70 bodies pushed into 64 places drop the six oldest, m0 to m5. The hub then sees m6 to m69,
  // which is 64, plus the first one already under way.
  EXPECT_EQ(sent.size(), 1u + 64u);
  EXPECT_TRUE(sent.count("<first@x>"));
  EXPECT_FALSE(sent.count("<m5@x>"));
  EXPECT_TRUE(sent.count("<m6@x>"));
  EXPECT_TRUE(sent.count("<m69@x>"));
}

}  // namespace
}  // namespace kestiva::services::crossdevice
