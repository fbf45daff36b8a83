/*
 * Runs InstallBackfillers() and StartResends() against a fixture mail store with two account
 * groups and reads the outcome from the outbox. The feature services share one MetasyncService and
 * one database, so a record published by one of them shows up in Outbox(). Seed() writes through
 * the db functions while sync is off, which leaves the outbox empty until a backfill or a resend
 * fills it. The first test checks which records travel and in what order; the second follows the
 * resend markers over three starts.
 */
#include "desktop/internal/wiring/backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/db/messages/notes.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/db/watches/watches.h"
#include "core/services/accounts/account_service.h"
#include "core/services/actionbox/service.h"
#include "core/services/ai/ai_service.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/service.h"
#include "core/services/email/clip_service.h"
#include "core/services/learning/learning.h"
#include "core/services/mcp/mcp_service.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/senders/preferences.h"
#include "core/services/senders/profile.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/watch/watch_service.h"

namespace kestiva::wiring {
namespace {

namespace cd = services::crossdevice;

// Two groups: "Personal" (the fixture's, its sync switched on by the user,
// holding me@ and off@ whose own switch is off) and "Work" (switched off,
// but travelling because it holds the cloud-mode account work@).
class BackfillTest : public db::MailStoreTest {
 protected:
  // The base SetUp has to run first, as it provides the database, group_ and account_. The groups'
  // uuids are needed before the switches, because the group switch is stored under the uuid and
  // not under the local number.
  void SetUp() override {
    MailStoreTest::SetUp();
    db::NewAccountGroup ng;
    ng.Name = "Work";
    auto g = db::CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    work_group_ = g->ID;
    off_ = AddAccount("off@example.com");
    work_ = AddAccount("work@example.com", work_group_);
    auto personal = db::GetOrCreateGroupUUID(db(), group_);
    auto work = db::GetOrCreateGroupUUID(db(), work_group_);
    ASSERT_OK(personal);
    ASSERT_OK(work);
    personal_uuid_ = *personal;
    work_uuid_ = *work;
    ASSERT_OK(db::SetUserSetting(db(), "cloud_group", personal_uuid_, "1"));
    ASSERT_OK(db::SetAccountCloudMode(db(), work_, true));
    // Switches the accounts on together and then takes off@ out again; in the other order off@
    // would end up switched on.
    ASSERT_OK(db::SetAllAccountsCrossDeviceSync(db(), true));
    ASSERT_OK(db::SetAccountCrossDeviceSync(db(), off_, false));

    metasync_ = std::make_shared<cd::MetasyncService>(db_);
    engine_ = std::make_shared<cd::CrossDeviceSyncService>(db_, metasync_, nullptr);
    accounts_.DB = db_;
    accounts_.Metasync = metasync_;
    // The lambda's own shared_ptr keeps the metasync service alive, and the question is asked at
    // each call, so a later SetSync() counts without wiring the service again.
    accounts_.CrossDeviceSyncEnabled = [m = metasync_] { return m->SyncEnabled(); };
    tabs_.DB = db_;
    tabs_.Metasync = metasync_;
    prefs_.DB = db_;
    prefs_.Metasync = metasync_;
    ai_.DB = db_;
    ai_.Metasync = metasync_;
    learning_.DB = db_;
    learning_.Metasync = metasync_;
    connectors_.DB = db_;
    connectors_.Metasync = metasync_;
    watches_.DB = db_;
    watches_.Metasync = metasync_;
    clips_.DB = db_;
    clips_.Metasync = metasync_;
    action_box_.DB = db_;
    action_box_.Metasync = metasync_;
    profiles_.DB = db_;
    profiles_.Metasync = metasync_;
    bundles_.DB = db_;
    bundles_.Metasync = metasync_;
    store_ = std::make_shared<cd::SyncedStore>(metasync_);
    messages_ = services::operations::SyncedChanges(store_.get(), store_.get());
    // Filled by position, so the order must follow the fields of SyncedFeatures. A field left off
    // the end would be null, and its feature would drop out of the backfill.
    features_ = SyncedFeatures{db_.get(), metasync_.get(), &accounts_, &tabs_,     &prefs_,     &ai_,
                               &learning_, &connectors_,   &watches_,  &clips_,    &messages_,  &action_box_,
                               &profiles_, &bundles_};
  }

  void TearDown() override {
    engine_.reset();
    MailStoreTest::TearDown();
  }

  void SetSync(const std::string& value) {
    ASSERT_OK(db::SetUserSetting(db(), "global", cd::kSyncEnabledKey, value));
  }

  // The state of a desktop used for a while with sync off: one item of
  // each synced kind in each place that matters.
  void Seed() {
    ASSERT_OK(db::AddAccountAlias(db(), account_, "me.too@example.com"));
    ASSERT_OK(db::UpsertSenderPreference(db(), account_, "boss@example.com", "vip", "user"));
    ASSERT_OK(db::UpsertSenderPreference(db(), off_, "spam@example.com", "block", "user"));
    db::SplitInbox tab;
    tab.ID = "receipts";
    tab.Name = "Receipts";
    ASSERT_OK(db::CreateSplitInbox(db(), tab));
    ASSERT_OK(db::UpsertSplitInboxRule(db(), work_group_, "imbox", "from:lead@example.com"));
    ASSERT_OK(db::SetAppSetting(db(), "ai.persona." + std::to_string(group_), "A teacher.", false));
    ASSERT_OK(db::SetAppSetting(db(), "ai.persona." + std::to_string(work_group_), "A lawyer.", false));
    auto kept = db::AddLearning(db(), group_, "School mail matters", "user", "active", "");
    ASSERT_OK(kept);
    ASSERT_OK(db::AddLearning(db(), group_, "Dismissed idea", "agent", "dismissed", ""));
    ASSERT_OK(db::AddLearning(db(), work_group_, "Court dates matter", "user", "active", ""));
    db::MCPServerRow server;
    server.GroupID = group_;
    server.Name = "notes";
    server.Endpoint = "https://notes.example.com/mcp";
    // Both secrets contain the word "sealed", so a search of the published payload for that one
    // word catches either of them.
    server.ClientSecretEnc = "client-secret-sealed";
    server.TokenEnc = "token-sealed";
    server.AuthType = "apikey";
    ASSERT_OK(db::UpsertMCPServer(db(), server));
    ASSERT_OK(db::AddWatchPrompt(db(), group_, "group", "", "school trips"));
    ASSERT_OK(db::AddWatchPrompt(db(), group_, "sender_note", "ann@example.com", "her invoices"));
    ASSERT_OK(db::AddWatchPrompt(db(), work_group_, "group", "", "hearings"));
    for (auto [id, group] : {std::pair{"clip-p", group_}, std::pair{"clip-w", work_group_}}) {
      db::Clip c;
      c.ID = id;
      c.GroupID = group;
      c.AccountID = group == group_ ? account_ : work_;
      c.Text = "a clipped line";
      ASSERT_OK(db::InsertClip(db(), c));
    }
    // The note hangs on row m1, but its record is expected under the Message-ID, so the message
    // needs one.
    Insert({.id = "m1", .message_id = std::string("<m1@example.com>")});
    ASSERT_OK(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('m1', 'call back')"));
    ASSERT_OK(db::SetThreadAskState(db(), account_, "thread-1", "done", "2026-12-01T10:00:00Z"));
    ASSERT_OK(db::SetAskFeedback(db(), account_, "thread-2", "reply", 3, "bad", "2026-12-02T10:00:00Z", "default"));
    ASSERT_OK(db::SetSenderSuggestionState(db(), account_, "news@example.com", "feed", "accepted",
                                           "2026-12-03T10:00:00Z"));
    ASSERT_OK(db::UpsertSenderCuration(db(), group_, "ann@example.com", "{}", "[\"family\"]", "", ""));
    ASSERT_OK(db::UpsertSenderCuration(db(), work_group_, "clerk@example.com", "{}", "[]", "court", ""));
    ASSERT_OK(db::UpsertBundleRule(db(), account_, "shop@example.com", "sender"));
    // The match kind picks the namespace: the rule above goes out as bundle_rule_sender, while
    // this one would be bundle_rule_sender_subject if its account were not switched off.
    ASSERT_OK(db::UpsertBundleRule(db(), off_, "deals@example.com", "sender_subject"));
  }

  // Gives the pending records in the order the store lists them, which the order checks rely on.
  // The limit is far above what the seeded rows produce, so none are cut off. A failed read is
  // reported and gives an empty list.
  std::vector<db::MetasyncRecord> Outbox() {
    auto rows = db::ListOutboxPending(db(), 10000);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<db::MetasyncRecord>{};
  }

  int64_t work_group_ = 0, off_ = 0, work_ = 0;
  std::string personal_uuid_, work_uuid_;
  std::shared_ptr<cd::MetasyncService> metasync_;
  std::shared_ptr<cd::CrossDeviceSyncService> engine_;
  services::accounts::AccountService accounts_;
  services::tabs::SplitInboxService tabs_;
  services::senders::SenderPreferenceService prefs_;
  services::ai::AIService ai_;
  services::learning::LearningService learning_;
  services::mcp::MCPService connectors_;
  services::watch::WatchService watches_;
  services::email::ClipService clips_;
  // Declared before messages_ so that it is destroyed after it: SetUp() hands messages_ raw
  // pointers to this store.
  std::shared_ptr<cd::SyncedStore> store_;
  services::operations::SyncedChanges messages_{nullptr, nullptr};
  services::actionbox::ActionBoxService action_box_;
  services::senders::SenderProfileService profiles_;
  services::tabs::BundlesService bundles_;
  SyncedFeatures features_;
};

// Seeds with sync off, switches it on, runs the backfill once and compares the outbox with a
// table. The empty outbox before the switch shows that the rows read later come from the backfill
// and not from seeding.
TEST_F(BackfillTest, SwitchingSyncOnPublishesWhatEachFeatureHoldsWithinItsGates) {
  SetSync("0");
  Seed();
  ASSERT_TRUE(Outbox().empty()) << "nothing travels while sync is off";

  // Installing fills the engine's two lists and publishes nothing by itself; runBackfill() goes
  // through them, and its work is done when it returns, since the outbox is read straight after.
  InstallBackfillers(*engine_, features_);
  SetSync("1");
  engine_->runBackfill();
  const auto rows = Outbox();
  std::map<std::string, size_t> first;  // "ns key" -> position
  std::vector<std::string> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    // emplace keeps the first position if a record occurs twice, while order keeps the namespace
    // of each row, repeats included, for the order checks at the end.
    first.emplace(rows[i].Namespace + " " + rows[i].LogicalKey, i);
    order.push_back(rows[i].Namespace);
  }
  auto has = [&](const std::string& ns, const std::string& key) { return first.count(ns + " " + key) > 0; };

  struct Case {
    std::string ns, key;
    bool published;
  };
  // Account-scoped keys start with the account's address and a bar, group-scoped ones with the
  // group's uuid and a bar, so no local row number appears in them.
  const std::string me = "me@example.com|", off = "off@example.com|";
  // A true row must be in the outbox and a false row must not. The false rows have three kinds of
  // reason: the account is switched off (spam@, deals@), the group travels just for its cloud-mode
  // account (court dates, hearings, clip-w, clerk@), or the item itself stays local (the dismissed
  // learning, the sender note).
  const Case cases[] = {
      {"account_group", personal_uuid_, true},
      {"account_alias", me + "me.too@example.com", true},
      {"split_inbox_def", "receipts", true},
      // The tab setup also covers a group that travels only for its
      // cloud-mode account.
      {"split_inbox_rule", work_uuid_ + "|imbox", true},
      {"sender_vip", me + "boss@example.com", true},
      {"sender_block", off + "spam@example.com", false},
      {"ai_config", "configs", true},
      {"ai_persona", personal_uuid_, true},
      // So does the AI's choice for it: the sync server's phone companion
      // asks with the model and persona chosen here.
      {"ai_persona", work_uuid_, true},
      {"ai_learning", personal_uuid_ + "|" + db::LearningContentHash("School mail matters"), true},
      {"ai_learning", personal_uuid_ + "|" + db::LearningContentHash("Dismissed idea"), false},
      {"ai_learning", work_uuid_ + "|" + db::LearningContentHash("Court dates matter"), false},
      {"mcp_server", personal_uuid_ + "|notes", true},
      {"watch_prompt", personal_uuid_ + "|group||" + db::WatchPromptContentHash("school trips"), true},
      {"watch_prompt", personal_uuid_ + "|sender_note|ann@example.com|" + db::WatchPromptContentHash("her invoices"),
       false},
      {"watch_prompt", work_uuid_ + "|group||" + db::WatchPromptContentHash("hearings"), false},
      {"clip", personal_uuid_ + "|clip-p", true},
      {"clip", work_uuid_ + "|clip-w", false},
      {"cloud_account", "work@example.com", true},
      {"email_notes", me + "<m1@example.com>", true},
      {"thread_ask_state", me + "thread-1|done", true},
      {"ask_feedback", me + "thread-2|reply|3", true},
      {"sender_suggestion", me + "news@example.com|feed", true},
      {"sender_curation", personal_uuid_ + "|ann@example.com", true},
      {"sender_curation", work_uuid_ + "|clerk@example.com", false},
      {"bundle_rule_sender", me + "shop@example.com", true},
      {"bundle_rule_sender_subject", off + "deals@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has(c.ns, c.key), c.published) << c.ns << " " << c.key;

  // Goes over the rows outside the table too: ai_config is the one namespace that may carry a
  // removal, as Seed() stores no configuration.
  for (const auto& r : rows) {
    // An empty configuration list goes as its removal.
    EXPECT_EQ(r.Deleted, r.Namespace == "ai_config") << r.Namespace << " " << r.LogicalKey;
    if (r.Namespace == "mcp_server") {
      EXPECT_EQ(r.Payload.find("sealed"), std::string::npos) << "a connector's secrets stay here: " << r.Payload;
    }
  }
  // The tail (per-message state and answers) follows the accounts and the
  // manifest, after every setting it may refer to.
  auto last_of = [&](const std::string& ns) {
    // The distance from the match to rend(), less one, turns a reverse position into a forward
    // index: with five rows and the last match at index 3, the distance is 4 and the result 3. An
    // absent namespace gives -1.
    auto it = std::find(order.rbegin(), order.rend(), ns);
    return it == order.rend() ? -1 : static_cast<int>(order.rend() - it - 1);
  };
  auto first_of = [&](const std::string& ns) {
    auto it = std::find(order.begin(), order.end(), ns);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  ASSERT_GE(first_of("cloud_account"), 0);
  // An absent head gives -1 and would pass here, so it is the table above that shows these
  // namespaces were published. In the tail loop below, -1 fails the comparison by itself.
  for (const char* head : {"account_group", "split_inbox_def", "sender_vip", "ai_persona", "mcp_server", "clip"}) {
    EXPECT_LT(last_of(head), first_of("cloud_account")) << head;
  }
  for (const char* tail : {"email_notes", "thread_ask_state", "sender_suggestion", "bundle_rule_sender"}) {
    EXPECT_GT(first_of(tail), last_of("cloud_account")) << tail;
  }
}

// Plays three program starts: with sync off nothing is marked, with sync on and the bundle table
// missing four of the five routines finish, and with the table back the fifth catches up. The
// markers carry that state from one start to the next.
TEST_F(BackfillTest, EachResendRunsOnceAndAFailedOneIsTriedAgainAtTheNextStart) {
  SetSync("0");
  Seed();
  // Takes the place of the background starter and runs the routine at once with a fresh context,
  // so the work is finished when StartResends() returns and the markers can be read right away.
  auto now = [](const std::string&, std::function<void(const Context&)> fn) { fn(Context()); };
  // One app setting for each routine, empty while its resend is due and filled in once it has
  // succeeded.
  const char* markers[] = {"split_inbox_setup_resend.v1", services::accounts::kAliasResendSetting,
                           services::accounts::kComposeResendSetting, services::ai::kDirectivesResendSetting,
                           services::tabs::kBundleResendSetting};
  // A failed read gives "<error>", so it can't pass for an empty marker that is still due.
  auto marker = [&](const char* key) {
    auto v = db::GetAppSetting(db(), key);
    EXPECT_OK(v);
    return v ? v->value : std::string("<error>");
  };

  // A routine that marked itself done here would skip its work once sync is on, and its records
  // would not go out.
  StartResends(features_, now);
  for (const char* m : markers) EXPECT_EQ(marker(m), "") << m << ": nothing is due while sync is off";

  SetSync("1");
  // Renaming the table makes the bundle resend fail while the tables of the other four routines
  // stay as they are, so those must still finish.
  ASSERT_OK(db().Exec("ALTER TABLE bundle_rules RENAME TO bundle_rules_away"));
  StartResends(features_, now);
  EXPECT_EQ(marker(services::tabs::kBundleResendSetting), "") << "a failed resend stays due";
  for (const char* m : markers) {
    if (std::string(m) != services::tabs::kBundleResendSetting) { EXPECT_NE(marker(m), "") << m; }
  }
  auto count = [&](const std::string& ns) {
    auto rows = Outbox();
    return std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.Namespace == ns; });
  };
  EXPECT_EQ(count("account_alias"), 1);
  EXPECT_EQ(count("split_inbox_def"), 1);
  EXPECT_EQ(count("bundle_rule_sender"), 0);

  ASSERT_OK(db().Exec("ALTER TABLE bundle_rules_away RENAME TO bundle_rules"));
  StartResends(features_, now);
  EXPECT_NE(marker(services::tabs::kBundleResendSetting), "");
  EXPECT_EQ(count("account_alias"), 1) << "a resend that ran is never run again";
  EXPECT_EQ(count("split_inbox_def"), 1);
  // Counts just the shop@ rule; the deals@ rule has another match kind, and its account is
  // switched off.
  EXPECT_EQ(count("bundle_rule_sender"), 1);
}

}  // namespace
}  // namespace kestiva::wiring
