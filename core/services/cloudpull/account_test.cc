// One cloud account's pull against the hub's real mail routes: paging and
// its budget, the cursor, a reset hub, deletions and the notices of fresh
// mail.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/notes.h"
#include "core/db/operations/payloads.h"
#include "core/db/triage/triage.h"
#include "core/services/cloudpull/hub_harness_test.h"

namespace kestiva::services::cloudpull {
namespace {

using testhub::Desk;
using testhub::Hub;

class AccountPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.Open(hub_.url());
    hub_account_ = hub_.Account();
    hub_inbox_ = hub_.Folder(hub_account_, "INBOX", "inbox");
  }
  CloudPuller::AccountPull Pull() {
    cloudPullActivity activity(desk_.puller.get(), {desk_.account});
    return desk_.puller->pullCloudAccount(Context::Background(), activity, desk_.Acct());
  }
  int64_t Local(const std::string& where = "1 = 1") {
    return desk_.Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND " + where, {desk_.account});
  }
  // The hub's Snoozed and Archive folders, and one message of each
  // Message-ID in its inbox.
  std::pair<int64_t, int64_t> HubFoldersAndInbox(const std::vector<std::string>& message_ids,
                                                  const std::string& snoozed_type = "snoozed") {
    const int64_t snoozed = hub_.Folder(hub_account_, "Kestiva/Snoozed", snoozed_type);
    const int64_t archive = hub_.Folder(hub_account_, "Archive", "archive");
    std::vector<Hub::Msg> msgs(message_ids.size());
    for (size_t i = 0; i < message_ids.size(); ++i) msgs[i].message_id = message_ids[i];
    hub_.Put(hub_account_, hub_inbox_, msgs);
    return {snoozed, archive};
  }
  std::string HubID(const std::string& message_id) {
    db::Row r = hub_.UserDB().QueryRow("SELECT id FROM emails WHERE message_id = ?", {message_id});
    return r.ok() ? r.Text(0) : std::string();
  }

  Hub hub_;
  Desk desk_;
  int64_t hub_account_ = 0, hub_inbox_ = 0;
};

TEST_F(AccountPullTest, PagesWithinTheBudgetThenCatchesUpStoringEachRowOnce) {
  hub_.PutMany(hub_account_, hub_inbox_, 700, "m");
  auto first = Pull();
  EXPECT_FALSE(first.caughtUp) << "three full pages spend the 600-row budget";
  EXPECT_EQ(first.applied, 600);
  EXPECT_EQ(Local(), 600);
  EXPECT_EQ(desk_.Setting(CursorKey(desk_.account)), std::to_string(first.cursor));
  EXPECT_EQ(desk_.Setting(CaughtUpKey(desk_.account)), "0");

  auto second = Pull();
  EXPECT_TRUE(second.caughtUp);
  EXPECT_EQ(second.applied, 100);
  EXPECT_EQ(Local(), 700);
  EXPECT_EQ(Local("uid < 0"), 700) << "mirrored rows take placeholder slots";
  EXPECT_EQ(desk_.Count("SELECT COUNT(DISTINCT message_id) FROM emails"), 700);
  EXPECT_EQ(desk_.Setting(CaughtUpKey(desk_.account)), "1");
  EXPECT_EQ(desk_.Setting(BackfillDoneKey(desk_.account)), "0") << "the hub's backfillComplete is kept";
  EXPECT_NE(desk_.One("SELECT last_sync FROM accounts WHERE id = ?", {desk_.account}), "");

  auto idle = Pull();
  EXPECT_TRUE(idle.caughtUp);
  EXPECT_EQ(idle.applied, 0);
  EXPECT_EQ(idle.cursor, second.cursor);
}

TEST_F(AccountPullTest, ACursorAboveTheHubsHeadPullsAgainFromTheStart) {
  hub_.PutMany(hub_account_, hub_inbox_, 5, "r");
  ASSERT_OK(db::SetAppSetting(*desk_.db, CursorKey(desk_.account), "900000", false));
  ASSERT_OK(db::SetAppSetting(*desk_.db, "cloudpull.backfill." + std::to_string(desk_.account), "77", false));
  auto got = Pull();
  EXPECT_TRUE(got.caughtUp);
  EXPECT_EQ(got.applied, 5) << "the reset page is discarded and the feed read from 0 in the same pull";
  EXPECT_LT(got.cursor, 900000);
  EXPECT_EQ(desk_.Setting("cloudpull.backfill." + std::to_string(desk_.account)), "");
}

TEST(MailFeedResetTest, Rules) {
  struct Case {
    int64_t cursor;
    std::optional<int64_t> head;
    std::string stored, received;
    bool reset;
  };
  const std::vector<Case> cases = {
      {150, 100, "", "", true},    {150, 0, "", "", false},     {150, std::nullopt, "", "", false},
      {100, 150, "", "", false},   {0, 0, "a", "b", true},      {0, 0, "", "b", false},
      {0, 0, "a", "", false},      {0, 0, "a", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor) + " " + c.stored + "/" + c.received);
    EXPECT_EQ(mailFeedReset(c.cursor, c.head, c.stored, c.received).first, c.reset);
  }
}

TEST_F(AccountPullTest, DeletionsOnTheHubLeaveOnlyRowsWithAQueuedMove) {
  hub_.PutMany(hub_account_, hub_inbox_, 3, "d");
  ASSERT_TRUE(Pull().caughtUp);
  ASSERT_EQ(Local(), 3);
  const std::string kept = desk_.One("SELECT id FROM emails WHERE message_id = '<d-1@hub>'");
  ASSERT_OK(desk_.db->Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
      "VALUES ('mv', ?, ?, 'move', 'k', '{}', 0, 0)",
      {kept, desk_.account}));
  hub_.Delete(hub_account_, "<d-0@hub>");
  hub_.Delete(hub_account_, "<d-1@hub>");
  auto got = Pull();
  EXPECT_TRUE(got.caughtUp);
  EXPECT_EQ(got.applied, 1);
  EXPECT_EQ(Local("message_id = '<d-0@hub>'"), 0);
  EXPECT_EQ(Local("message_id = '<d-1@hub>'"), 1) << "its move is still queued";
  EXPECT_EQ(Local("message_id = '<d-2@hub>'"), 1);
}

// This desktop snoozes a message its account has no Snoozed folder for
// here: the copy stays in the inbox, out of its tabs, while the move goes
// to the hub. The hub's tombstone for the inbox may come while that move
// is still open (the feed is pulled before the hub's answer is in): it
// announces that very move, so the copy goes, its snooze passing to the
// hub's row in the Snoozed folder, and no hidden second copy stays. A
// tombstone of a folder the open move goes into removes nothing. The hub's
// Snoozed folder is the move's target also where the hub stored it as
// "custom" (as hubs made their managed folders): the row there is taken,
// not held back as if the move had not reached the hub, which left the
// tombstone the message's only copy to remove.
class OpenMovePullTest : public AccountPullTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(HubSnoozedFolderType, OpenMovePullTest, ::testing::Values("snoozed", "custom"));

TEST_P(OpenMovePullTest, ATombstoneOfTheFolderAnOpenMoveLeavesTakesTheCopyTheMoveLeftThere) {
  const auto [hub_snoozed, hub_archive] = HubFoldersAndInbox({"<snoozed@hub>", "<restored@hub>"}, GetParam());
  ASSERT_TRUE(Pull().caughtUp);
  const std::string copy = desk_.One("SELECT id FROM emails WHERE message_id = '<snoozed@hub>'");
  const std::string restored = desk_.One("SELECT id FROM emails WHERE message_id = '<restored@hub>'");
  ASSERT_FALSE(copy.empty());
  ASSERT_OK(db::SetEmailSnooze(*desk_.db, copy, "2027-01-02T09:00:00Z", "always", "snooze"));
  auto op = [&](const std::string& id, const std::string& email, const std::string& source, const char* type) {
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, state, "
        "created_at, updated_at) VALUES (?, ?, ?, 'move', ?, ?, ?, 'inflight', 0, 0)",
        {id, email, desk_.account, "k-" + id, db::MovePayloadJSON(type, false), source}));
  };
  op("snooze", copy, "INBOX", "snoozed");
  // Restored here from the Archive, the message is in the inbox again while
  // the hub still has to hear of it.
  op("restore", restored, "Archive", "inbox");

  ASSERT_OK(db::MoveEmailLocal(hub_.UserDB(), HubID("<snoozed@hub>"), hub_snoozed, "Kestiva/Snoozed"));
  ASSERT_OK(db::MoveEmailLocal(hub_.UserDB(), HubID("<restored@hub>"), hub_archive, "Archive"));
  EXPECT_TRUE(Pull().caughtUp);

  EXPECT_EQ(Local("message_id = '<snoozed@hub>'"), 1);
  EXPECT_EQ(desk_.One("SELECT e.folder_name FROM emails e JOIN email_snooze s ON s.email_id = e.id WHERE "
                      "e.message_id = '<snoozed@hub>'"),
            "Kestiva/Snoozed");
  EXPECT_EQ(desk_.One("SELECT folder_type FROM folders WHERE account_id = ? AND remote_name = 'Kestiva/Snoozed'",
                      {desk_.account}),
            "snoozed")
      << "the next snooze here moves the copy itself";
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails WHERE id = ?", {restored}), 1) << "its move is still open";
}

// The same snooze of a copy this desktop synced from the provider itself
// before its account moved to the hub (a server uid, not a placeholder
// slot). The hub's row in the Snoozed folder, pulled while the move is
// still open, is that move landing: the copy follows it there, with its
// snooze, so the inbox tombstone that comes next finds nothing to remove.
// Before, the open move kept the copy in the inbox and the tombstone took
// it: the message was gone from the desktop that snoozed it.
TEST_P(OpenMovePullTest, AnOwnCopyWhoseOpenMoveLandsFollowsTheHubsRowAndKeepsItsSnooze) {
  const int64_t hub_snoozed = HubFoldersAndInbox({"<own@hub>", "<elsewhere@hub>"}, GetParam()).first;
  auto desk_inbox = desk_.db->Exec(
      "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {desk_.account});
  ASSERT_OK(desk_inbox);
  for (const auto& [id, uid, mid] :
       {std::tuple{"own", 7, "<own@hub>"}, std::tuple{"own-elsewhere", 8, "<elsewhere@hub>"}}) {
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, folder_name) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.org', 'Hello', '', "
        "'2026-12-01T10:00:00Z', 'INBOX')",
        {std::string(id), desk_.account, desk_inbox->last_insert_id, uid, std::string(mid)}));
  }
  ASSERT_TRUE(Pull().caughtUp);
  ASSERT_EQ(Local(), 2);
  ASSERT_OK(db::SetEmailSnooze(*desk_.db, "own", "2027-01-02T09:00:00Z", "always", "snooze"));
  auto op = [&](const std::string& id, const std::string& email, const char* type) {
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, state, "
        "created_at, updated_at) VALUES (?, ?, ?, 'move', ?, ?, 'INBOX', 'inflight', 0, 0)",
        {id, email, desk_.account, "k-" + id, db::MovePayloadJSON(type, false)}));
  };
  op("snooze", "own", "snoozed");
  // Archived here while the hub holds a copy of it in the Snoozed folder:
  // this desktop's move is the user's latest word until the hub has it, so
  // the copy stays where it is.
  op("archive", "own-elsewhere", "archive");

  Hub::Msg copy;
  copy.message_id = "<elsewhere@hub>";
  hub_.Put(hub_account_, hub_snoozed, {copy});
  ASSERT_OK(db::MoveEmailLocal(hub_.UserDB(), HubID("<own@hub>"), hub_snoozed, "Kestiva/Snoozed"));
  EXPECT_TRUE(Pull().caughtUp);

  EXPECT_EQ(Local("message_id = '<own@hub>'"), 1);
  EXPECT_EQ(desk_.One("SELECT e.folder_name FROM emails e JOIN email_snooze s ON s.email_id = e.id WHERE e.id = 'own'"),
            "Kestiva/Snoozed");
  EXPECT_EQ(desk_.One("SELECT folder_name FROM emails WHERE id = 'own-elsewhere'"), "INBOX")
      << "its move is still open";
  EXPECT_EQ(Local("message_id = '<elsewhere@hub>'"), 1);
}

// A move made elsewhere reaches the feed as the hub's row in its new folder
// and a tombstone for the folder it left, in that order. When the hub
// touches the row again (its body, a flag) before this desktop pulls, the
// row's new number puts it after the tombstone. The desktop's own copy
// still follows the move, keeping what the user set on it, and a
// tombstone for the folder the message is back in removes nothing.
TEST_F(AccountPullTest, AMovedMessageWhoseRowChangedAgainKeepsTheOwnCopyAndItsSnooze) {
  const auto [hub_snoozed, hub_archive] = HubFoldersAndInbox({"<moved@hub>", "<back@hub>"});
  auto desk_inbox = desk_.db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                                   {desk_.account});
  ASSERT_OK(desk_inbox);
  // The copies this desktop synced from the provider before the account
  // moved to the hub.
  for (const auto& [id, uid, mid] : {std::tuple{"own-moved", 7, "<moved@hub>"}, std::tuple{"own-back", 8, "<back@hub>"}}) {
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, folder_name) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.org', 'Hello', '', "
        "'2026-12-01T10:00:00Z', 'INBOX')",
        {std::string(id), desk_.account, desk_inbox->last_insert_id, uid, std::string(mid)}));
  }
  ASSERT_TRUE(Pull().caughtUp);
  ASSERT_OK(db::SetEmailSnooze(*desk_.db, "own-moved", "2027-01-02T09:00:00Z", "always", "snooze"));

  auto move = [&](const std::string& mid, int64_t to, const std::string& name) {
    ASSERT_OK(db::MoveEmailLocal(hub_.UserDB(), HubID(mid), to, name));
  };
  move("<moved@hub>", hub_snoozed, "Kestiva/Snoozed");
  // Archived and brought back to the inbox before this desktop pulls.
  move("<back@hub>", hub_archive, "Archive");
  move("<back@hub>", hub_inbox_, "INBOX");
  ASSERT_OK(hub_.UserDB().Exec("UPDATE emails SET is_important = 1 WHERE message_id IN ('<moved@hub>', '<back@hub>')"));

  EXPECT_TRUE(Pull().caughtUp);
  EXPECT_EQ(desk_.One("SELECT folder_name FROM emails WHERE id = 'own-moved'"), "Kestiva/Snoozed");
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM email_snooze s JOIN emails e ON e.id = s.email_id WHERE "
                        "e.message_id = '<moved@hub>'"),
            1);
  EXPECT_EQ(desk_.One("SELECT folder_name FROM emails WHERE id = 'own-back'"), "INBOX");
  for (const char* mid : {"<moved@hub>", "<back@hub>"}) {
    EXPECT_EQ(Local("message_id = '" + std::string(mid) + "'"), 1) << mid;
  }
}

// A mirrored copy (a placeholder row, as every copy the hub's feed made)
// whose message the hub's feed tells of as a removal first and its row in
// another folder after, with the two on different pages: the hub moved the
// message twice before this desktop pulled and mail came between. Or in
// one page: moved twice, or touched again after a move. Or the hub removed
// its row and made it anew, now or later (a folder the hub syncs anew).
// The copy here goes and a new row stands for the message. What the user
// set on the old row (snooze, set-aside, note, manual tab, Done) is the new
// row's, the snooze wakes from it, and the old row's id leads to it.
TEST_F(AccountPullTest, WhatTheUserSetOnACopyFollowsTheMessageWhenThePullMakesItsRowAnew) {
  const auto [hub_snoozed, hub_archive] =
      HubFoldersAndInbox({"<paged@hub>", "<twice@hub>", "<touched@hub>", "<anew@hub>", "<later@hub>"});
  auto move = [&](const char* mid, int64_t to, const char* name) {
    ASSERT_OK(db::MoveEmailLocal(hub_.UserDB(), HubID(mid), to, name));
  };
  // The moves are foreground writes, which a bulk write then yields to for
  // a while of the hub's fake clock.
  auto put = [&](int64_t folder, const std::vector<Hub::Msg>& msgs) {
    hub_.clock().Advance(std::chrono::minutes(1));
    hub_.Put(hub_account_, folder, msgs);
  };
  struct Case {
    const char* message_id;
    std::function<void()> hub_does;
    bool back_at_once = true;
  };
  const std::vector<Case> cases = {
      // First in the feed: the tombstone of the inbox ends the page, the row
      // in the Snoozed folder opens the next one.
      {"<paged@hub>",
       [&] {
         move("<paged@hub>", hub_archive, "Archive");
         std::vector<Hub::Msg> between(199);
         for (size_t i = 0; i < between.size(); ++i) between[i].message_id = "<between-" + std::to_string(i) + "@hub>";
         put(hub_inbox_, between);
         move("<paged@hub>", hub_snoozed, "Kestiva/Snoozed");
       }},
      {"<twice@hub>",
       [&] {
         move("<twice@hub>", hub_archive, "Archive");
         move("<twice@hub>", hub_snoozed, "Kestiva/Snoozed");
       }},
      {"<touched@hub>",
       [&] {
         move("<touched@hub>", hub_snoozed, "Kestiva/Snoozed");
         ASSERT_OK(hub_.UserDB().Exec("UPDATE emails SET is_important = 1 WHERE message_id = '<touched@hub>'"));
       }},
      {"<anew@hub>",
       [&] {
         hub_.Delete(hub_account_, "<anew@hub>");
         Hub::Msg m;
         m.message_id = "<anew@hub>";
         put(hub_snoozed, {m});
       }},
      {"<later@hub>", [&] { hub_.Delete(hub_account_, "<later@hub>"); }, false},
  };
  ASSERT_TRUE(Pull().caughtUp);
  std::map<std::string, std::string> before;
  for (const auto& c : cases) {
    const std::string id = desk_.One("SELECT id FROM emails WHERE message_id = ?", {std::string(c.message_id)});
    ASSERT_FALSE(id.empty()) << c.message_id;
    before[c.message_id] = id;
    ASSERT_OK(db::SetEmailSnooze(*desk_.db, id, "2027-01-02T09:00:00Z", "if_no_reply", "snooze"));
    ASSERT_OK(db::SetEmailSetAsideAt(*desk_.db, id, true, "2026-12-02T08:00:00Z"));
    ASSERT_OK(db::SetEmailNote(*desk_.db, id, "call Ann back"));
    ASSERT_OK(db::UpdateEmailManualSplitInbox(*desk_.db, id, std::string("receipts")));
    ASSERT_OK(db::MarkEmailDone(*desk_.db, id));
  }
  const std::string what_was_set =
      "SELECT s.snooze_until || ' ' || s.condition || ' ' || s.kind || ' ' || (s.fired_at IS NULL) || ' / ' || "
      "a.set_aside_at || ' / ' || n.note || ' / ' || m.split_inbox_id || ' / ' || (d.email_id IS NOT NULL) "
      "FROM emails e JOIN email_snooze s ON s.email_id = e.id JOIN email_set_aside a ON a.email_id = e.id "
      "JOIN email_notes n ON n.email_id = e.id JOIN email_manual_split_inbox m ON m.email_id = e.id "
      "LEFT JOIN email_marks_done d ON d.email_id = e.id WHERE e.id = ?";
  const std::string set = desk_.One(what_was_set, {before["<paged@hub>"]});
  ASSERT_EQ(set, "2027-01-02T09:00:00Z if_no_reply snooze 1 / 2026-12-02T08:00:00Z / call Ann back / receipts / 1");

  for (const auto& c : cases) c.hub_does();
  EXPECT_TRUE(Pull().caughtUp);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    const std::string mid = c.message_id;
    EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails WHERE id = ?", {before[mid]}), 0) << "the old row went";
    auto standing = db::CopyStandingFor(*desk_.db, before[mid]);
    ASSERT_OK(standing);
    if (!c.back_at_once) {
      EXPECT_EQ(Local("message_id = '" + mid + "'"), 0);
      EXPECT_FALSE(standing->has_value());
      continue;
    }
    EXPECT_EQ(Local("message_id = '" + mid + "'"), 1);
    const std::string now = desk_.One("SELECT id FROM emails WHERE message_id = ?", {mid});
    EXPECT_EQ(desk_.One("SELECT folder_name FROM emails WHERE id = ?", {now}), "Kestiva/Snoozed");
    EXPECT_EQ(desk_.One(what_was_set, {now}), set);
    EXPECT_EQ(standing->value_or(""), now);
    auto due = db::ListDueSnoozes(*desk_.db, "2027-01-02T09:00:00Z");
    ASSERT_OK(due);
    EXPECT_EQ(std::count_if(due->begin(), due->end(), [&](const db::DueSnooze& d) { return d.EmailID == now; }), 1)
        << "it wakes when its time comes";
  }
  Hub::Msg back;
  back.message_id = "<later@hub>";
  put(hub_inbox_, {back});
  EXPECT_TRUE(Pull().caughtUp);
  const std::string came_back = desk_.One("SELECT id FROM emails WHERE message_id = '<later@hub>'");
  ASSERT_FALSE(came_back.empty());
  EXPECT_EQ(desk_.One(what_was_set, {came_back}), set);
}

TEST_F(AccountPullTest, FreshMailNotifiesOnlyOnceCaughtUpAndOnlyWhenRecent) {
  std::vector<std::vector<db::EmailDB>> notified;
  desk_.puller->NotifyNewMail = [&](const std::vector<db::EmailDB>& rows) { notified.push_back(rows); };
  const TimePoint now = std::chrono::system_clock::now();
  auto msg = [&](const std::string& id, Duration ago) {
    Hub::Msg m;
    m.message_id = id;
    m.timestamp = FormatRFC3339(now - ago);
    return m;
  };
  hub_.Put(hub_account_, hub_inbox_, {msg("<early@x>", std::chrono::minutes(1))});
  ASSERT_TRUE(Pull().caughtUp);
  EXPECT_TRUE(notified.empty()) << "a first-ever pull raises no notices";

  hub_.Put(hub_account_, hub_inbox_,
           {msg("<twenty@x>", std::chrono::minutes(20)), msg("<forty@x>", std::chrono::minutes(40))});
  ASSERT_TRUE(Pull().caughtUp);
  ASSERT_EQ(notified.size(), 1u);
  ASSERT_EQ(notified[0].size(), 1u);
  EXPECT_EQ(notified[0][0].MessageID, "<twenty@x>");
}

}  // namespace
}  // namespace kestiva::services::cloudpull
