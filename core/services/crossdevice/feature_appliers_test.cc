// The feature kinds through the dispatcher on one database: each record
// applied, applied again without a change, its tombstone; removals that
// take away only the value they name; records held until their account or
// group is here; the appliers other areas install.
#include "core/services/crossdevice/feature_appliers.h"

#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {
namespace {

constexpr const char* kGroupUUID = "8d1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";

class SeenEvents final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json&) override {
    std::lock_guard lk(mu_);
    seen_.push_back(name);
  }
  bool IsAppFocused() const override { return false; }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class FeatureRecordsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_OK(db_->Exec("UPDATE account_groups SET group_uuid = ? WHERE id = ?", {kGroupUUID, group_}));
    ASSERT_OK(db::SetUserSetting(*db_, "cloud_group", kGroupUUID, "1"));
    metasync_ = std::make_shared<MetasyncService>(db_);
    engine_ = std::make_shared<CrossDeviceSyncService>(db_, metasync_, events_);
  }

  // Each record with a later clock than the one before.
  bool Apply(const std::string& ns, const std::string& key, const std::string& payload, bool deleted = false) {
    const std::string hlc =
        std::to_string(UnixMillis(std::chrono::system_clock::now())) + "-" + std::to_string(++tick_) + "-other";
    return engine_->applyOrPark({ns, key, payload, hlc, deleted, "other"});
  }

  std::string One(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    return r.ok() && r.size() > 0 && !r.IsNull(0) ? r.Text(0) : "";
  }
  int64_t Held(const std::string& ns) {
    return db_->QueryRow("SELECT COUNT(*) FROM pending_config WHERE namespace = ?", {ns}).Int64(0);
  }

  std::shared_ptr<SeenEvents> events_ = std::make_shared<SeenEvents>();
  std::shared_ptr<MetasyncService> metasync_;
  std::shared_ptr<CrossDeviceSyncService> engine_;
  int tick_ = 0;
};

TEST_F(FeatureRecordsTest, EachKindAppliesOnceAndItsTombstoneRemovesOnlyWhatItNames) {
  struct Case {
    const char* ns;
    const char* key;
    const char* payload;
    const char* check;  // one value read after the live record
    const char* want;
    const char* event;       // sent once for the live record; "" for none
    const char* other_tomb;  // a tombstone of another value: changes nothing
    const char* after;       // the value after the record's own tombstone
  };
  const Case cases[] = {
      {"thread_ask_state", "me@example.com|thr|with|bars|done", R"({"decided_at":"2026-12-01T10:00:00Z"})",
       "SELECT state || ' ' || decided_at FROM thread_ask_state WHERE thread_key = 'thr|with|bars'",
       "done 2026-12-01T10:00:00Z", "action:done", "me@example.com|thr|with|bars|aside", ""},
      {"sender_suggestion", "me@example.com|News@Shop.example|unsubscribe", R"({"state":"dismissed"})",
       "SELECT state FROM sender_suggestion_state WHERE target = 'news@shop.example'", "dismissed", "", nullptr, ""},
      {"bundle_rule_sender_subject", "me@example.com|Deals@Shop.example", "{}",
       "SELECT mode FROM bundle_rules WHERE sender_email = 'deals@shop.example'", "sender_subject", "bundles:changed",
       nullptr, ""},
      {"clip", nullptr, R"({"text":"Remember the code","source_subject":"Code"})",
       "SELECT text FROM clips WHERE id = 'clip-1'", "Remember the code", "", nullptr, ""},
      {"sender_curation", nullptr,
       R"({"user_overrides":"{\"name\":\"Bea B\"}","tags":"[\"family\"]","user_notes":"sister","ai_instruction":""})",
       "SELECT user_notes FROM sender_profiles WHERE email = 'bea@example.com'", "sister", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    const std::string key = c.ns == std::string("clip")              ? std::string(kGroupUUID) + "|clip-1"
                            : c.ns == std::string("sender_curation") ? std::string(kGroupUUID) + "|Bea@Example.com"
                                                                     : c.key;
    events_->Take();
    ASSERT_TRUE(Apply(c.ns, key, c.payload));
    EXPECT_EQ(One(c.check), c.want);
    auto seen = events_->Take();
    if (*c.event) { EXPECT_NE(std::find(seen.begin(), seen.end(), c.event), seen.end()); }
    // The same record again, with a later clock: nothing more is told.
    ASSERT_TRUE(Apply(c.ns, key, c.payload));
    EXPECT_TRUE(events_->Take().empty());
    if (c.other_tomb) {
      ASSERT_TRUE(Apply(c.ns, c.other_tomb, "", true));
      EXPECT_EQ(One(c.check), c.want);
    }
    ASSERT_TRUE(Apply(c.ns, key, "", true));
    EXPECT_EQ(One(c.check), c.after);
  }
}

TEST_F(FeatureRecordsTest, RemovalsLeaveANewerValueAndMalformedRecordsChangeNothing) {
  // A bundle tombstone of another mode leaves the stored rule.
  ASSERT_OK(db::UpsertBundleRule(*db_, account_, "deals@shop.example", "sender"));
  EXPECT_TRUE(Apply("bundle_rule_sender_subject", "me@example.com|deals@shop.example", "", true));
  EXPECT_EQ(One("SELECT mode FROM bundle_rules"), "sender");

  // A verdict other than "bad", or a rule version that is no number or is
  // negative, changes nothing; a verdict keeps this device's threshold.
  ASSERT_OK(db::SetAskFeedback(*db_, account_, "thr", "bills", 3, "bad", "2026-11-01T00:00:00Z", "personal"));
  EXPECT_TRUE(Apply("ask_feedback", "me@example.com|thr|bills|3", R"({"verdict":"good"})"));
  EXPECT_TRUE(Apply("ask_feedback", "me@example.com|thr|bills|-1", R"({"verdict":"bad"})"));
  EXPECT_TRUE(Apply("ask_feedback", "me@example.com|thr|bills|x", R"({"verdict":"bad"})"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM ask_feedback"), "1");
  EXPECT_TRUE(
      Apply("ask_feedback", "me@example.com|thr|bills|3", R"({"verdict":"bad","created_at":"2026-12-05T00:00:00Z"})"));
  EXPECT_EQ(One("SELECT created_at || ' ' || threshold FROM ask_feedback"), "2026-12-05T00:00:00Z personal");

  // A tidy-up answer without its time takes now.
  EXPECT_TRUE(Apply("sender_suggestion", "me@example.com|*|tidy", R"({"state":"accepted","decided_at":" "})"));
  EXPECT_FALSE(One("SELECT decided_at FROM sender_suggestion_state WHERE target = '*'").empty());

  // An alias this device refuses (its own account's address) is logged and
  // consumed.
  LogCapture log;
  EXPECT_TRUE(Apply("account_alias", "me@example.com|me@example.com", ""));
  EXPECT_NE(log.Text().find("account alias sync: me@example.com|me@example.com"), std::string::npos) << log.Text();
  EXPECT_EQ(Held("account_alias"), 0);
}

TEST_F(FeatureRecordsTest, RecordsWaitForTheirAccountOrGroupAndApplyOnceItIsHere) {
  EXPECT_FALSE(Apply("account_alias", "new@example.com|me@work.example", ""));
  EXPECT_FALSE(Apply("thread_ask_state", "new@example.com|thr|aside", "{}"));
  EXPECT_FALSE(Apply("clip", "0e0e0e0e-0000-4000-8000-000000000000|clip-2", R"({"text":"x"})"));
  EXPECT_EQ(Held("account_alias") + Held("thread_ask_state") + Held("clip"), 3);

  const int64_t added = AddAccount("new@example.com");
  events_->Take();
  EXPECT_EQ(engine_->drainPendingConfig(), 2);
  EXPECT_EQ(One("SELECT state FROM thread_ask_state WHERE account_id = ?", {added}), "aside");
  auto seen = events_->Take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "action:done"), seen.end());
  EXPECT_EQ(Held("clip"), 1);
}

TEST_F(FeatureRecordsTest, AnInstalledApplierTakesItsKindAndMayHoldIt) {
  int calls = 0;
  CrossDeviceSyncService::ApplyOutcome answer = CrossDeviceSyncService::ApplyOutcome::kHeld;
  engine_->InstallApplier("calendar_day_label", [&](const metasync::SyncRecord& r) {
    ++calls;
    EXPECT_EQ(r.LogicalKey, "2026-12-24");
    return answer;
  });
  EXPECT_FALSE(Apply("calendar_day_label", "2026-12-24", R"({"label":"Eve"})"));
  EXPECT_EQ(Held("calendar_day_label"), 1);
  answer = CrossDeviceSyncService::ApplyOutcome::kApplied;
  EXPECT_EQ(engine_->drainPendingConfig(), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Held("calendar_day_label"), 0);

  // Without an applier the kind waits for a build that knows it.
  engine_->InstallApplier("calendar_day_label", nullptr);
  EXPECT_FALSE(Apply("calendar_day_label", "2026-12-24", R"({"label":"Eve"})"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Held("calendar_day_label"), 1);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
