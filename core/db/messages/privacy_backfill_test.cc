/*
 * Checks that body writes store real summaries and that the idle pass restores those the upgrade
 * dropped. The fixture plants old-style rows by raw SQL, runs the actual migration statement over
 * them, then lets the pass list and fill in batches. The last test calls the list and fill
 * functions directly, to place a body write between them.
 */
#include "core/db/messages/privacy_backfill.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/assert_ok.h"
#include "core/db/messages/bodies.h"
#include "core/db/schema/schema.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ingest/bodies.h"
#include "core/services/ingest/privacy_pass.h"

namespace kestiva::db {
namespace {

// Three images: an ordinary picture, a mail service's open-tracking link and a 1x1 pixel. The
// expected summary counts the last two as trackers and the first as the one image.
constexpr const char* kNewsletter =
    R"(<img src="https://cdn.shop.example/hero.jpg"><img src="https://us5.list-manage.com/track/open.php?u=1">)"
    R"(<img src="https://px.shop.example/p.gif" width="1" height="1">)";

class PrivacyBackfillTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Done before each test, whose UpdateEmailBody calls are expected to store computed summaries.
    services::ingest::InstallStoreHooks();
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // A body as an older program left it: stored with the stub's empty
  // summary, which the upgrade then dropped.
  void OldBody(const std::string& id, const std::string& html) {
    Insert({.id = id, .subject = id});
    Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, 'text', ?)", {id, html});
    Exec("INSERT INTO email_privacy (email_id, trackers, services, images, version, source, computed_at) "
         "VALUES (?, 0, '[]', 0, 1, 'local', '2026-01-01T00:00:00Z')",
         {id});
  }
  void RunUpgrade() {
    const auto& list = Migrations();
    // Finds the migration by its opening words, so the test runs the statement that ships, not a
    // copy. Rewording that opening makes the assertion below fail.
    auto it = std::find_if(list.begin(), list.end(),
                           [](const std::string& m) { return m.starts_with("DELETE FROM email_privacy"); });
    ASSERT_NE(it, list.end());
    Exec(*it);
  }
  imageprivacy::Summary Summary(const std::string& id) {
    auto s = GetEmailPrivacy(db(), id);
    EXPECT_OK(s);
    // The -1 values match no expected summary, so a missing row shows up as a failed comparison
    // and is never dereferenced.
    return s && *s ? **s : imageprivacy::Summary{-1, {}, -1, -1};
  }
};

const imageprivacy::Summary kNewsletterSummary{2, {"Mailchimp"}, 1, 1};
const imageprivacy::Summary kNoImages{0, {}, 0, 1};

TEST_F(PrivacyBackfillTest, ABodyWriteStoresTheRealSummary) {
  Insert({.id = "m1", .subject = "Sale"});
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "plain", kNewsletter));
  EXPECT_EQ(Summary("m1"), kNewsletterSummary);
}

TEST_F(PrivacyBackfillTest, TheIdlePassRecomputesWhatTheUpgradeDropped) {
  // Bodies 0, 2 and 4 get the newsletter, 1 and 3 have no images.
  for (int i = 0; i < 5; ++i) OldBody("old" + std::to_string(i), i % 2 ? "<p>no images</p>" : kNewsletter);
  OldBody("plain", "");
  // A hub-computed summary and a real local one stay as they are (an empty
  // summary cannot be told from the stub's, so it is recomputed too).
  Insert({.id = "hub"});
  // Raw SQL bypasses UpdateEmailBody, leaving the hub's figures as the only summary for this body.
  Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('hub', '', ?)", {kNewsletter});
  ASSERT_FALSE(PutEmailPrivacy(db(), "hub", 7, {"Hub"}, 3, 1, "hub"));
  Insert({.id = "fresh"});
  ASSERT_FALSE(UpdateEmailBody(db(), "fresh", "", kNewsletter));

  RunUpgrade();
  // Of eight summaries only "hub" and "fresh" survive, leaving six bodies to recompute.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_privacy"), 2);

  // The window coming to the front stops the pass between batches.
  int asked = 0;
  // The callback answers false once and then true, so one batch of two is stored: 2 + 2 = 4 rows.
  EXPECT_EQ(services::ingest::RecomputeMissingPrivacy(Context::Background(), db(), [&] { return asked++ > 0; }, 2),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_privacy"), 4);

  // Without a callback the pass runs to the end and stores the remaining four.
  EXPECT_EQ(services::ingest::RecomputeMissingPrivacy(Context::Background(), db(), {}, 2), 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Summary("old" + std::to_string(i)), i % 2 ? kNoImages : kNewsletterSummary);
  EXPECT_EQ(Summary("plain"), kNoImages);
  EXPECT_EQ(Summary("hub"), (imageprivacy::Summary{7, {"Hub"}, 3, 1}));
  EXPECT_EQ(Summary("fresh"), kNewsletterSummary);
  // With every body covered, another pass finds nothing to do.
  EXPECT_EQ(services::ingest::RecomputeMissingPrivacy(Context::Background(), db(), {}, 2), 0);
}

TEST_F(PrivacyBackfillTest, AFillNeverReplacesARowStoredMeanwhile) {
  Insert({.id = "m1"});
  Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('m1', '', '<p>old</p>')");
  auto missing = ListBodiesWithoutPrivacy(db(), 0, 10);
  ASSERT_OK(missing);
  ASSERT_EQ(missing->size(), 1u);
  // The body is rewritten, with its summary, between the read and the fill.
  ASSERT_FALSE(UpdateEmailBody(db(), "m1", "", kNewsletter));
  // "m1" has gained a summary since the listing and "gone" has no body, so each is skipped for a
  // different reason and the count stays 0.
  auto n = FillMissingPrivacy(Context::Background(), db(), {{"m1", kNoImages}, {"gone", kNoImages}});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Summary("m1"), kNewsletterSummary);
}

}  // namespace
}  // namespace kestiva::db
