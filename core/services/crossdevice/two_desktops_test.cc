// Two desktop databases in step through the fake hub: what one desktop's
// features publish reaches the other through its outbox, the hub's records
// exchange and the other's dispatcher; records that cannot apply yet wait
// (held, buffered) and apply once they can; older clocks never win.
#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/checklist/checklist.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/events/emitter.h"
#include "core/services/accounts/account_service.h"
#include "core/services/checklist/checklist_sync.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/email/email_service.h"
#include "core/services/senders/preferences.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/records/fake_hub_records.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubRecords;
using testdesk::DeskClock;
using testdesk::Desktop;
using testdesk::Recorder;

class TwoDesktopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "two-desktops-test-key", 0);
    auto hub = FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    records_ = FakeHubRecords::Attach(*hub_);
    a_.Open(kUUID, *hub_);
    b_.Open(kUUID, *hub_);
    // The other desktop writes later than this one.
    b_.clock.AdvanceMs(1000);
  }

  // A message in the desktop's inbox, as its sync stores one.
  static db::EmailDB InboxMessage(const Desktop& d, const std::string& id, const std::string& mid, int64_t uid) {
    db::EmailDB e;
    e.ID = id;
    e.AccountID = d.account;
    e.FolderID = d.inbox;
    e.UID = uid;
    e.MessageID = mid;
    e.SenderEmail = "ann@example.com";
    e.Subject = "Hello";
    e.Timestamp = "2026-12-01T10:00:00Z";
    e.FolderName = "INBOX";
    e.ProviderMessageID = id;
    return e;
  }

  // A's outbox to the hub, then the hub to B.
  CrossDeviceSyncService::SyncResult Sync() {
    a_.Exchange();
    return b_.Exchange();
  }

  static constexpr const char* kUUID = "4b2f7c1e-0d3a-4c55-9a61-1f0e2d3c4b5a";
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubRecords> records_;
  Desktop a_, b_;
};

TEST_F(TwoDesktopsTest, SettingsMadeOnOneDesktopArriveOnTheOther) {
  const std::string uuid = kUUID;
  std::string tab;
  struct Case {
    const char* kind;
    std::function<void()> publish;            // on A
    std::function<void()> check;              // on B
    const char* event;                        // sent once on B; "" for none
  } cases[] = {
      {"split_inbox_def",
       [&] {
         tabs::CreateSplitInboxRequest req;
         req.GroupID = a_.group;
         req.Name = "Receipts";
         req.Query = "from:shop@example.com";
         auto made = a_.tabs->CreateSplitInbox(&req);
         ASSERT_OK(made);
         tab = made->ID;
       },
       [&] { EXPECT_EQ(b_.One("SELECT name FROM split_inboxes WHERE id = ?", {tab}), "Receipts"); }, ""},
      {"split_inbox_rule",
       [&] { ASSERT_OK(a_.tabs->SetSplitInboxRule(a_.group, tab, "from:bank@example.com")); },
       [&] {
         EXPECT_NE(b_.One("SELECT COUNT(*) FROM split_inbox_rules WHERE group_id = ? AND query LIKE "
                          "'%bank%'",
                          {b_.group}),
                   "0");
       },
       ""},
      {"account_signature",
       [&] { ASSERT_OK(a_.accounts->SetAccountSignature(a_.account, "Cheers, Me", true, false)); },
       [&] {
         auto sig = b_.accounts->GetAccountSignature(b_.account);
         ASSERT_OK(sig);
         EXPECT_EQ(sig->Text, "Cheers, Me");
       },
       "compose:settings-changed"},
      {"ai_directives",
       [&] {
         a_.metasync->EnqueueChange("ai_directives", uuid + "|persona",
                                    R"({"directives":[{"kind":"tone","title":"Brief","matcher":"","spec":"short"}]})",
                                    false);
       },
       [&] { EXPECT_EQ(b_.One("SELECT title FROM directives WHERE group_id = ?", {b_.group}), "Brief"); }, ""},
      {"checklist_task",
       [&] {
         db::ChecklistItem item;
         item.UID = "task-1";
         item.Text = "Pay  the rent";
         item.State = db::kChecklistOpen;
         item.Source = "manual";
         item.WeekOf = "2026-12-14";
         checklist::RecordChecklistTask(a_.metasync.get(), a_.group, item, false);
       },
       [&] {
         auto item = db::GetChecklistItemByUID(*b_.db, b_.group, "task-1");
         ASSERT_OK(item);
         ASSERT_TRUE(item->has_value());
         EXPECT_EQ((*item)->Text, "Pay the rent");
       },
       "checklist:changed"},
      {"sender_vip",
       [&] {
         senders::SetSenderPreferenceRequest req{a_.account, "bea@example.com", "vip"};
         ASSERT_OK(a_.senders.SetSenderPreference(&req));
       },
       [&] {
         EXPECT_EQ(b_.One("SELECT decision FROM sender_preferences WHERE sender_email = 'bea@example.com'"), "vip");
       },
       ""},
      {"sender_block after the sender_vip tombstone",
       [&] {
         senders::SetSenderPreferenceRequest req{a_.account, "bea@example.com", "block"};
         ASSERT_OK(a_.senders.SetSenderPreference(&req));
       },
       [&] {
         EXPECT_EQ(b_.One("SELECT decision FROM sender_preferences WHERE sender_email = 'bea@example.com'"), "block");
       },
       ""},
      {"mcp_server with a command",
       [&] {
         a_.metasync->EnqueueChange("mcp_server", uuid + "|files",
                                    R"({"name":"other","transport":"stdio","command":"/usr/bin/files-mcp",)"
                                    R"("args":["--root","/"],"enabled":true})",
                                    false);
       },
       [&] {
         auto row = db::GetMCPServer(*b_.db, b_.group, "files");
         ASSERT_OK(row);
         ASSERT_TRUE(row->has_value());
         EXPECT_EQ((*row)->Command, "/usr/bin/files-mcp");
         EXPECT_FALSE((*row)->Enabled);  // off until approved on this desktop
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.publish();
    b_.events->Take();
    auto got = Sync();
    EXPECT_GE(got.Applied, 1);
    c.check();
    if (*c.event) {
      EXPECT_EQ(b_.events->Count(c.event), 1);
    }
  }

  // Everything again from the start of the hub's feed: nothing changes and
  // nothing is told; A gets its own records back and applies none.
  b_.events->Take();
  ASSERT_OK(db::SetAppSetting(*b_.db, "crossdevice.cursor", "", false));
  auto again = b_.Exchange();
  EXPECT_GT(again.Pulled, 0);
  EXPECT_EQ(again.Applied, 0);
  EXPECT_TRUE(b_.events->Take().empty());
  EXPECT_EQ(a_.Exchange().Applied, 0);
  auto row = db::GetMCPServer(*b_.db, b_.group, "files");
  ASSERT_OK(row);
  EXPECT_FALSE((*row)->Enabled);
}

TEST_F(TwoDesktopsTest, RecordsThatCannotApplyYetWaitUntilTheyCan) {
  LogCapture log;
  // A mutes a sender of an account B does not have yet.
  const int64_t work = a_.AddAccount("work@example.com");
  ASSERT_GT(work, 0);
  a_.metasync->EnqueueChange("sender_mute", LogicalKey("work@example.com", "News@Shop.example"), "{}", false);
  // A kind this build does not know, twice: held, told once.
  a_.metasync->EnqueueChange("future_kind", "k1", R"({"x":1})", false);
  a_.metasync->EnqueueChange("future_kind", "k2", R"({"x":2})", false);
  auto first = Sync();
  EXPECT_EQ(first.Applied, 0);
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_config"), "3");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_retry"), "0");
  const std::string text = log.Text();
  size_t at = text.find("namespace \"future_kind\" is unknown to this build");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("namespace \"future_kind\"", at + 1), std::string::npos);

  // The account arrives on B: the next cycle applies the mute and tells
  // the page once.
  const int64_t b_work = b_.AddAccount("work@example.com");
  b_.events->Take();
  auto second = b_.Exchange();
  EXPECT_EQ(second.Applied, 1);
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM sender_rules WHERE account_id = ? AND action = 'mute'", {b_work}), "1");
  EXPECT_EQ(b_.events->Count("sender_mutes:changed"), 1);
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_config"), "2");

  // An older build held a kind this build knows: applied from the table.
  ASSERT_OK(db::PutPendingConfig(*b_.db, "ai_config", "all", R"([{"id":"c1"}])", "1700000000000-0-olddevice", false,
                                 [](std::string_view x, std::string_view y) { return ClockLater(x, y); }));
  EXPECT_EQ(b_.engine->drainPendingConfig(), 1);
  EXPECT_EQ(b_.One("SELECT value FROM app_settings WHERE key = 'ai.configs'"), R"([{"id":"c1"}])");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_config WHERE namespace = 'ai_config'"), "0");
}

TEST_F(TwoDesktopsTest, AnOlderRecordNeverOvertakesANewerLocalChange) {
  // A's rename is older than B's own later one: B keeps its own, and A
  // takes B's.
  ASSERT_OK(a_.db->Exec("INSERT INTO split_inboxes (id, name, is_default) VALUES ('imbox', 'Important', 1)"));
  ASSERT_OK(b_.db->Exec("INSERT INTO split_inboxes (id, name, is_default) VALUES ('imbox', 'Important', 1)"));
  tabs::RenameRequest on_a{a_.group, "imbox", "From A"};
  ASSERT_OK(a_.tabs->Rename(&on_a));
  tabs::RenameRequest on_b{b_.group, "imbox", "From B"};
  ASSERT_OK(b_.tabs->Rename(&on_b));
  a_.Exchange();
  b_.Exchange();
  a_.Exchange();
  const char* sql = "SELECT custom_name FROM account_group_split_inboxes WHERE group_id = ? AND split_inbox_id = "
                    "'imbox'";
  EXPECT_EQ(b_.One(sql, {b_.group}), "From B");
  EXPECT_EQ(a_.One(sql, {a_.group}), "From B");
}

TEST_F(TwoDesktopsTest, PerMessageRecordsWaitForTheirMessage) {
  InstallPendingDrain();
  auto store = [&](Desktop& d, const std::string& id, const std::string& mid) {
    db::EmailDB e;
    e.ID = id;
    e.AccountID = d.account;
    e.FolderID = d.inbox;
    e.UID = static_cast<int64_t>(std::hash<std::string>{}(id) % 100000) + 1;
    e.MessageID = mid;
    e.SenderEmail = "ann@example.com";
    e.Subject = "Hello";
    e.Timestamp = "2026-12-01T10:00:00Z";
    e.FolderName = "INBOX";
    e.ProviderMessageID = id;
    ASSERT_OK(db::BulkUpsertEmails(*d.db, {e}));
  };
  store(a_, "a1", "<one@example.com>");
  store(a_, "a2", "<two@example.com>");
  ASSERT_OK(a_.db->Exec("UPDATE emails SET is_read = 1 WHERE id = 'a1'"));
  const std::string key1 = LogicalKey("me@example.com", "<one@example.com>");
  a_.metasync->EnqueueChange("email_read", key1, R"({"value":true})", false);
  Sync();
  // Not on B yet: buffered, no clock recorded.
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_metadata"), "1");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM metasync_applied_hlc WHERE logical_key = ?", {key1}), "0");
  // B's sync stores the message: the drain after the batch applies it.
  store(b_, "b1", "<one@example.com>");
  EXPECT_EQ(b_.One("SELECT is_read FROM emails WHERE id = 'b1'"), "1");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_metadata"), "0");

  // A buffered record older than what B applied since is dropped unapplied.
  ASSERT_OK(db::RecordAppliedHLC(*b_.db, "email_flagged", LogicalKey("me@example.com", "<two@example.com>"),
                                 "9999999999999-0-b"));
  ASSERT_OK(db::PutPendingMetadata(*b_.db, "me@example.com", "<two@example.com>", "email_flagged",
                                   R"({"value":true})", "1700000000000-0-a", false,
                                   [](std::string_view x, std::string_view y) { return ClockLater(x, y); }));
  store(b_, "b2", "<two@example.com>");
  EXPECT_EQ(b_.One("SELECT is_important FROM emails WHERE id = 'b2'"), "0");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM pending_metadata"), "0");

  // A message removed for good on A while B still has a move of it queued:
  // the row stays for the move to settle; without the move it goes.
  ASSERT_OK(b_.db->Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
      "VALUES ('op1', 'b1', ?, 'move', 'k1', '{}', 0, 0)",
      {b_.account}));
  a_.metasync->EnqueueChange("email_folder", key1, "", true);
  a_.metasync->EnqueueChange("email_folder", LogicalKey("me@example.com", "<two@example.com>"), "", true);
  Sync();
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM emails WHERE id = 'b1'"), "1");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM emails WHERE id = 'b2'"), "0");
}

// A page's per-message records apply together, in their order, around the
// records that cannot apply (buffered, refused) and those that take the
// one-record path (a move); the clock of the whole page is kept.
TEST_F(TwoDesktopsTest, APageOfPerMessageRecordsAppliesInOrderAroundTheOnesThatCannot) {
  auto store = [&](const std::string& id, const std::string& mid, int64_t uid) {
    ASSERT_OK(db::BulkUpsertEmails(*b_.db, {InboxMessage(b_, id, mid, uid)}));
  };
  store("b1", "<one@example.com>", 1);
  store("b2", "<two@example.com>", 2);
  store("b3", "<three@example.com>", 3);
  ASSERT_OK(b_.db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Archive', 'archive')",
                        {b_.account}));
  auto key = [](const char* mid) { return LogicalKey("me@example.com", mid); };
  a_.metasync->EnqueueChange("email_read", key("<one@example.com>"), R"({"value":true})", false);
  a_.metasync->EnqueueChange("email_notes", key("<two@example.com>"), R"({"note":"call back"})", false);
  a_.metasync->EnqueueChange("email_read", key("<absent@example.com>"), R"({"value":true})", false);
  a_.metasync->EnqueueChange("email_read", key("<one@example.com>"), R"({"value":false})", false);
  const std::string unread_clock = a_.metasync->LastClock();
  a_.metasync->EnqueueChange("email_split_override", key("<two@example.com>"), R"({"split_inbox_id":""})", false);
  a_.metasync->EnqueueChange("email_flagged", key("<two@example.com>"), R"({"value":true})", false);
  a_.metasync->EnqueueChange("email_folder", key("<three@example.com>"), R"({"folder_type":"archive"})", false);
  a_.metasync->EnqueueChange("email_read", key("<three@example.com>"), R"({"value":true})", false);
  const std::string last = a_.metasync->LastClock();

  auto got = Sync();
  EXPECT_EQ(got.Pulled, 8);
  // Both read flags of b1 (the later one wins), the note, the flag, the
  // move and b3's read flag; the absent message's flag waits in the buffer
  // and the tab choice without a tab is parked.
  EXPECT_EQ(got.Applied, 6);
  EXPECT_EQ(b_.One("SELECT is_read FROM emails WHERE id = 'b1'"), "0");
  EXPECT_EQ(b_.One("SELECT note FROM email_notes WHERE email_id = 'b2'"), "call back");
  EXPECT_EQ(b_.One("SELECT is_important FROM emails WHERE id = 'b2'"), "1");
  EXPECT_EQ(b_.One("SELECT f.folder_type || ' ' || e.is_read FROM emails e JOIN folders f ON f.id = e.folder_id "
                   "WHERE e.id = 'b3'"),
            "archive 1");
  EXPECT_EQ(b_.One("SELECT message_id FROM pending_metadata"), "<absent@example.com>");
  EXPECT_EQ(b_.One("SELECT namespace FROM pending_retry"), "email_split_override");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM metasync_applied_hlc WHERE namespace = 'email_split_override'"), "0");
  EXPECT_EQ(b_.One("SELECT hlc FROM metasync_applied_hlc WHERE namespace = 'email_read' AND logical_key = ?",
                   {key("<one@example.com>")}),
            unread_clock);
  // The stored clock is past every record of the page.
  const std::string stored = b_.One("SELECT value FROM user_settings WHERE key = 'metasync:last_hlc'");
  EXPECT_TRUE(ClockLater(stored, last)) << stored << " vs " << last;

  // The same page again changes nothing: every clock is applied already.
  ASSERT_OK(b_.db->Exec("DELETE FROM app_settings WHERE key = 'crossdevice.cursor'"));
  EXPECT_EQ(b_.Exchange().Applied, 0);
  EXPECT_EQ(b_.One("SELECT is_read FROM emails WHERE id = 'b1'"), "0");
}

// One pulled record alone takes the roads a page's run does: applied with
// its clock, dropped when its clock is applied already, buffered while its
// message is not here, parked when refused, and applied over this
// desktop's own pushed change.
TEST_F(TwoDesktopsTest, ARecordPulledAloneIsAppliedBufferedOrParkedAsInAPage) {
  ASSERT_OK(db::BulkUpsertEmails(*b_.db, {InboxMessage(b_, "b1", "<one@example.com>", 1)}));
  auto key = [](const char* mid) { return LogicalKey("me@example.com", mid); };
  b_.clock.AdvanceMs(10 * 60 * 1000);
  b_.metasync->EnqueueChange("email_flagged", key("<one@example.com>"), R"({"value":false})", false);
  ASSERT_OK(b_.db->Exec("DELETE FROM metasync_outbox"));  // pushed
  const std::string now = std::to_string(UnixMillis(std::chrono::system_clock::now()));
  struct Case {
    const char* name;
    metasync::SyncRecord record;
    bool applied;
    const char* check;
    std::string want;
  };
  const Case cases[] = {
      {"a read flag", {"email_read", key("<one@example.com>"), R"({"value":true})", now + "-1-a", false, "a"}, true,
       "SELECT is_read || ' ' || (SELECT hlc FROM metasync_applied_hlc WHERE namespace = 'email_read') FROM emails",
       "1 " + now + "-1-a"},
      {"the same again", {"email_read", key("<one@example.com>"), R"({"value":true})", now + "-1-a", false, "a"},
       false, "SELECT COUNT(*) FROM metasync_applied_hlc WHERE namespace = 'email_read'", "1"},
      {"a message not here", {"email_read", key("<absent@example.com>"), R"({"value":true})", now + "-2-a", false, "a"},
       false, "SELECT message_id FROM pending_metadata", "<absent@example.com>"},
      {"a tab choice without a tab",
       {"email_split_override", key("<one@example.com>"), R"({"split_inbox_id":""})", now + "-3-a", false, "a"}, false,
       "SELECT namespace FROM pending_retry", "email_split_override"},
      {"over this desktop's own pushed flag",
       {"email_flagged", key("<one@example.com>"), R"({"value":true})", now + "-4-a", false, "a"}, true,
       "SELECT is_important FROM emails", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b_.engine->applyOrPark(c.record), c.applied) << c.name;
    EXPECT_EQ(b_.One(c.check), c.want) << c.name;
  }
}

// A desktop whose clock ran ahead when it marked a message: once its change
// has reached the hub, the other desktop's later one that the hub serves
// applies in a pulled page too, though its clock is the smaller.
TEST_F(TwoDesktopsTest, APulledPageAppliesOverOwnChangeOnceItReachedTheHub) {
  ASSERT_OK(db::BulkUpsertEmails(*a_.db, {InboxMessage(a_, "a1", "<one@example.com>", 1)}));
  ASSERT_OK(db::BulkUpsertEmails(*b_.db, {InboxMessage(b_, "b1", "<one@example.com>", 1)}));
  const std::string key = LogicalKey("me@example.com", "<one@example.com>");
  b_.clock.AdvanceMs(10 * 60 * 1000);
  ASSERT_OK(b_.db->Exec("UPDATE emails SET is_read = 1 WHERE id = 'b1'"));
  b_.metasync->EnqueueChange("email_read", key, R"({"value":true})", false);
  b_.Exchange();
  ASSERT_EQ(b_.One("SELECT COUNT(*) FROM metasync_outbox"), "0");

  a_.metasync->EnqueueChange("email_read", key, R"({"value":false})", false);
  const std::string unread_clock = a_.metasync->LastClock();
  a_.Exchange();
  ASSERT_TRUE(ClockLater(b_.One("SELECT hlc FROM metasync_applied_hlc WHERE logical_key = ?", {key}), unread_clock));
  b_.Exchange();
  EXPECT_EQ(b_.One("SELECT is_read FROM emails WHERE id = 'b1'"), "0");
  EXPECT_EQ(b_.One("SELECT hlc FROM metasync_applied_hlc WHERE logical_key = ?", {key}), unread_clock);
}

TEST_F(TwoDesktopsTest, AFlagFromTheOtherDesktopKeepsTheTabTheHubGave) {
  // The hub files the mail of cloud-mode accounts: these tabs came with its
  // rows, from what it knows of the message (not this device's own rules).
  struct Case {
    const char* what;
    bool cloud;
    std::string tab;
    bool important;  // the record's flag
    std::string want;
  } cases[] = {
      {"a flagged invitation stays in Calendar", true, "calendar", true, "calendar"},
      {"an unflagged newsletter stays in Feed", true, "feed", false, "feed"},
      // This device's own tabs follow its own rules.
      {"a locally synced account sorts by its own rules", false, "feed", true, "vip"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK(b_.db->Exec("UPDATE accounts SET cloud_mode = ? WHERE id = ?", {c.cloud ? 1 : 0, b_.account}));
    const std::string mid = "<tab-" + std::to_string(++n) + "@example.com>";
    db::EmailDB e = InboxMessage(b_, "t" + std::to_string(n), mid, n);
    e.IsImportant = !c.important;
    e.SplitInboxID = c.tab;
    ASSERT_OK(db::BulkUpsertEmails(*b_.db, {e}));
    a_.metasync->EnqueueChange("email_flagged", LogicalKey("me@example.com", mid),
                               c.important ? R"({"value":true})" : R"({"value":false})", false);
    Sync();
    EXPECT_EQ(b_.One("SELECT is_important FROM emails WHERE id = ?", {e.ID}), c.important ? "1" : "0");
    EXPECT_EQ(b_.One("SELECT COALESCE(split_inbox_id, '<none>') FROM emails WHERE id = ?", {e.ID}), c.want);
  }
}

TEST_F(TwoDesktopsTest, KindsAnOlderBuildSkippedAreReadOnceMoreFromTheStart) {
  db::ChecklistItem item;
  item.UID = "task-9";
  item.Text = "Water the plants";
  item.State = db::kChecklistOpen;
  item.Source = "manual";
  item.WeekOf = "2026-12-14";
  checklist::RecordChecklistTask(a_.metasync.get(), a_.group, item, false);
  a_.Exchange();
  // A's first exchange started from an empty cursor: nothing to catch up.
  EXPECT_EQ(a_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.catchup_done'"),
            "calendar_day_label,calendar_visibility,checklist_task,sender_enrichment");

  // B's older build moved its cursor past the record without applying it.
  b_.Exchange();
  ASSERT_OK(b_.db->Exec("DELETE FROM checklist_items"));
  ASSERT_OK(b_.db->Exec("DELETE FROM metasync_applied_hlc WHERE namespace = 'checklist_task'"));
  ASSERT_OK(b_.db->Exec("DELETE FROM app_settings WHERE key LIKE 'crossdevice.catchup%'"));
  auto got = b_.Exchange();
  EXPECT_EQ(got.Applied, 1);
  auto back = db::GetChecklistItemByUID(*b_.db, b_.group, "task-9");
  ASSERT_OK(back);
  EXPECT_TRUE(back->has_value());
  EXPECT_EQ(b_.One("SELECT value FROM app_settings WHERE key = 'crossdevice.catchup_done'"),
            "calendar_day_label,calendar_visibility,checklist_task,sender_enrichment");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM app_settings WHERE key = 'crossdevice.catchup_cursor'"), "0");
  // Done once: the next exchange reads nothing again.
  ASSERT_OK(b_.db->Exec("DELETE FROM checklist_items"));
  EXPECT_EQ(b_.Exchange().Applied, 0);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
