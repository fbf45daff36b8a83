/*
 * Exercises the checklist store against a mail database supplied by the shared fixture, checking
 * returned values and, in places, rows read back with SQL. Tasks enter by three routes, added by
 * hand, extracted from an email or applied from a synced record, and the tests pin how a repeat on
 * each route finds the stored row instead of adding a second. Other tests cover week views,
 * scheduling, email lookups and sender scores. The last one closes the database and opens it
 * again, because the repair of old rows runs at open.
 */
#include "core/db/checklist/checklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Fills in just the source email and the text, so the UID, Message-ID, source and week read back
// later must have been supplied by UpsertChecklistItems.
ChecklistItem Extracted(const std::string& email_id, const std::string& text) {
  ChecklistItem it;
  it.SourceEmailID = email_id;
  it.Text = text;
  return it;
}

class ChecklistTest : public MailStoreTest {
 protected:
  // The default week is the one starting Monday 2024-05-06. An empty state is passed through as it
  // is, and the store turns it into "open".
  ChecklistItem Add(const std::string& uid, const std::string& text, const std::string& week = "2024-05-06",
                    const std::string& state = "") {
    ChecklistItem it;
    it.UID = uid;
    it.Text = text;
    it.WeekOf = week;
    it.State = state;
    auto r = AddManualChecklistTask(db(), group_, it);
    EXPECT_OK(r);
    EXPECT_TRUE(r && *r) << uid;
    // A failed add has already been reported above. The empty item lets the calling test go on
    // without dereferencing an absent result.
    return r && *r ? **r : ChecklistItem{};
  }
  // Joins text and the Rolled flag, so one vector comparison checks content, order and rolling at
  // once: a rolled "old open" becomes "old open~". A failed result also gives an empty vector, so
  // EXPECT_OK is what tells an error from an empty list.
  std::vector<std::string> Texts(const Result<std::vector<ChecklistItem>>& items) {
    EXPECT_OK(items);
    std::vector<std::string> out;
    if (items) {
      for (const auto& it : *items) out.push_back(it.Text + (it.Rolled ? "~" : ""));
    }
    return out;
  }
  // Writes rows directly, for states the store's own calls do not leave behind, such as an item
  // without a uid.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_OK(r) << sql;
  }
};

TEST_F(ChecklistTest, UIDsAreTheSameTaskOnEveryDevice) {
  // With a Message-ID present, the differing email ids "e1" and "e2" do not count. Spaces around
  // the Message-ID and the text, and their case, do not count either.
  EXPECT_EQ(ChecklistUID(" <A@X.example> ", "e1", "Buy milk"), ChecklistUID("<a@x.example>", "e2", " BUY MILK "));
  EXPECT_NE(ChecklistUID("<a@x.example>", "e1", "Buy milk"), ChecklistUID("<b@x.example>", "e1", "Buy milk"));
  // Without a Message-ID the local email id stands in, case kept.
  EXPECT_EQ(ChecklistUID("", " e1 ", "Buy milk"), ChecklistUID("  ", "e1", "buy milk"));
  EXPECT_NE(ChecklistUID("", "e1", "Buy milk"), ChecklistUID("", "E1", "Buy milk"));
  EXPECT_EQ(ChecklistUID("x", "", "t").size(), 32u);
  // The dedupe key folds the case of the email id, unlike the fallback in ChecklistUID, which
  // keeps "e1" and "E1" apart.
  EXPECT_EQ(checklistDedupe(" e1 ", " Buy Milk "), checklistDedupe("E1", "buy milk"));
  EXPECT_EQ(checklistDedupe("e1", "t").size(), 40u);
  // This takes no input to derive a value from, so two calls must differ. Otherwise two tasks
  // added by hand could be taken for one.
  EXPECT_NE(NewChecklistUID(), NewChecklistUID());
}

TEST_F(ChecklistTest, ManualItemsAreAddedOnce) {
  ChecklistItem first = Add("u1", "  Call the bank  ");
  EXPECT_EQ(first.Text, "Call the bank");
  EXPECT_EQ(first.State, "open");
  EXPECT_EQ(first.Source, "manual");
  // A known UID returns the stored row unchanged. The new text is dropped rather than written over
  // the old one, and the call still succeeds.
  ChecklistItem again;
  again.UID = "u1";
  again.Text = "something else";
  auto same = AddManualChecklistTask(db(), group_, again);
  ASSERT_OK(same);
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->ID, first.ID);
  EXPECT_EQ((*same)->Text, "Call the bank");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items"), 1);

  // "dismissed" is accepted when a task is added, while "done" is refused below. EmailLinks relies
  // on this to store a suggestion that has been turned down.
  ChecklistItem dismissed = Add("u2", "suggested", "", "dismissed");
  EXPECT_EQ(dismissed.State, "dismissed");
  ChecklistItem done;
  done.UID = "u3";
  done.Text = "x";
  done.State = "done";
  auto refused = AddManualChecklistTask(db(), group_, done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "add task: state \"done\"");
  // A UID of one space counts as missing, so required values are judged after trimming.
  auto missing = AddChecklistTask(db(), group_, " ", "text", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "add task: group, id and text are required");
  // Group 0 is refused even though the id and the text are present.
  EXPECT_FALSE(AddChecklistTask(db(), 0, "u4", "text", ""));
}

TEST_F(ChecklistTest, WeekViewsRollOpenItemsIntoTheCurrentWeek) {
  // The rows cover three weeks. "Today" is the last argument of ListChecklistWeek, so the views do
  // not depend on the real date.
  Add("old-open", "old open", "2024-04-15");
  ChecklistItem old_done = Add("old-done", "old done", "2024-04-15");
  ASSERT_OK(SetChecklistItemState(db(), group_, old_done.ID, "done"));
  // This WeekOf is a Tuesday, yet the item must show in the week 2024-05-06 to 2024-05-12. Weeks
  // are therefore matched as a range of days, not by an equal start day.
  Add("this-open", "this open", "2024-05-07");
  ChecklistItem this_done = Add("this-done", "this done", "2024-05-06");
  ASSERT_OK(SetChecklistItemState(db(), group_, this_done.ID, "done"));
  Add("next", "next week", "2024-05-13");

  // The current week: its own items, open first, and the open one rolled in.
  EXPECT_EQ(Texts(ListChecklistWeek(db(), group_, "2024-05-06", "2024-05-12", "2024-05-08")),
            (std::vector<std::string>{"old open~", "this open", "this done"}));
  // The same week once it has ended: its done items only.
  EXPECT_EQ(Texts(ListChecklistWeek(db(), group_, "2024-05-06", "2024-05-12", "2024-05-20")),
            (std::vector<std::string>{"this done"}));
  // A future week rolls nothing in.
  EXPECT_EQ(Texts(ListChecklistWeek(db(), group_, "2024-05-13", "2024-05-19", "2024-05-08")),
            (std::vector<std::string>{"next week"}));
  // A week that ends before it starts gives an empty list, not an error.
  EXPECT_TRUE(Texts(ListChecklistWeek(db(), group_, "2024-05-12", "2024-05-06", "2024-05-08")).empty());
  // The old open item comes back although its week precedes the given day, and the old done one
  // does not. No text carries "~", so nothing is marked as rolled here, and the order follows
  // WeekOf (04-15, 05-06, 05-07, 05-13) instead of putting open items first.
  EXPECT_EQ(Texts(ListChecklistForLumbet(db(), group_, "2024-05-01")),
            (std::vector<std::string>{"old open", "this done", "this open", "next week"}));
}

TEST_F(ChecklistTest, ScheduleAndClear) {
  ChecklistItem it = Add("s1", "plan trip");
  ASSERT_OK(SetChecklistSchedule(db(), group_, it.ID, "me@example.com", "cal", "ev1", "google", "2024-05-07T09:00:00Z"));
  auto scheduled = ListScheduledChecklist(db(), group_);
  ASSERT_OK(scheduled);
  ASSERT_EQ(scheduled->size(), 1u);
  EXPECT_EQ((*scheduled)[0].SchedEvent, "ev1");
  // True means that a scheduled row was changed. The second call below finds the item open again
  // and returns false without an error.
  EXPECT_EQ(*ClearChecklistSchedule(db(), group_, it.ID), true);
  auto back = GetChecklistItem(db(), group_, it.ID);
  ASSERT_OK(back);
  EXPECT_EQ((*back)->State, "open");
  EXPECT_EQ((*back)->SchedEvent, "");
  EXPECT_EQ(*ClearChecklistSchedule(db(), group_, it.ID), false);  // open: not scheduled
  // Another group's id changes nothing.
  EXPECT_EQ(*ClearChecklistSchedule(db(), group_ + 1, it.ID), false);
}

TEST_F(ChecklistTest, SyncedItemsApplyOnce) {
  ChecklistItem in;
  in.UID = "sync-1";
  in.Text = "Renew passport";
  in.State = "scheduled";
  in.WeekOf = "2024-05-06";
  in.SchedEvent = "ev9";
  in.DueAt = "2024-05-10";
  in.Due = "Friday";
  in.Sender = "ann@example.com";
  // The result tells whether the record changed anything, so the same record applied twice gives
  // true and then false.
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, in), true);
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, in), false);
  auto row = *GetChecklistItemByUID(db(), group_, "sync-1");
  // The input names no source, and the store records "ai". The source email id stays empty because
  // the record carries none.
  EXPECT_EQ(row->Source, "ai");
  EXPECT_EQ(row->SourceEmailID, "");

  // Back to open with empty schedule fields clears them; an empty dueAt
  // never clears the stored due day; a later sender never replaces one.
  ChecklistItem reopened = in;
  reopened.State = "open";
  reopened.SchedEvent = "";
  reopened.DueAt = "";
  reopened.Due = "";
  reopened.Sender = "other@example.com";
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, reopened), true);
  row = *GetChecklistItemByUID(db(), group_, "sync-1");
  EXPECT_EQ(row->State, "open");
  EXPECT_EQ(row->SchedEvent, "");
  EXPECT_EQ(row->DueAt, "2024-05-10");
  EXPECT_EQ(row->Due, "Friday");
  EXPECT_EQ(row->Sender, "ann@example.com");
  // A dueAt replaces both due fields.
  ChecklistItem moved = reopened;
  moved.DueAt = "2024-05-17";
  moved.Due = "next Friday";
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, moved), true);
  row = *GetChecklistItemByUID(db(), group_, "sync-1");
  EXPECT_EQ(row->DueAt, "2024-05-17");
  EXPECT_EQ(row->Due, "next Friday");

  // A row stored before it had a uid holds the key: it is adopted.
  Exec("INSERT INTO checklist_items (group_id, dedupe_key, text, uid, created_at, updated_at) VALUES "
       "(?, 'uid:sync-2', 'old text', '', 'now', 'now')",
       {group_});
  ChecklistItem adopt;
  adopt.UID = "sync-2";
  adopt.Text = "new text";
  adopt.State = "open";
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, adopt), true);
  // Both counts must be 1: the row already holding the key was updated in place, gaining its uid
  // and new text, and no second row was inserted beside it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items WHERE uid = 'sync-2' AND text = 'new text'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items WHERE dedupe_key = 'uid:sync-2'"), 1);

  // Text that is blank after trimming is skipped, and reported as no change rather than as an
  // error.
  ChecklistItem blank;
  blank.UID = "x";
  blank.Text = "  ";
  EXPECT_EQ(*ApplyChecklistItem(db(), group_, blank), false);
}

TEST_F(ChecklistTest, EmailLinks) {
  // Two emails share one Message-ID, and the deleted one must not be the answer. The lookup also
  // trims its input and stays inside the given group.
  Insert({.id = "m1", .message_id = "<m1@x>"});
  Insert({.id = "m0", .message_id = "<m1@x>", .deleted = true});
  EXPECT_EQ(EmailIDForMessageIDInGroup(db(), group_, " <m1@x> "), "m1");
  EXPECT_EQ(EmailIDForMessageIDInGroup(db(), group_ + 1, "<m1@x>"), "");
  EXPECT_EQ(emailMessageID(db(), "m1"), "<m1@x>");

  ASSERT_OK(UpsertChecklistItems(db(), group_, {Extracted("m1", "Pay invoice")}));
  // The task was stored with just the local id "m1". Finding it by Message-ID shows that the
  // upsert copied that value from the email row.
  auto open = FindOpenChecklistForEmail(db(), group_, "", "<m1@x>");
  ASSERT_OK(open);
  ASSERT_TRUE(*open);
  EXPECT_EQ((*open)->MessageID, "<m1@x>");
  // Two empty keys must find nothing, even though an open item exists in the group.
  EXPECT_FALSE(*FindOpenChecklistForEmail(db(), group_, "", ""));
  // An open task does not make its email answered. Dismissing it does, as the check after the
  // state change shows.
  EXPECT_FALSE(ChecklistEmailAnswered(db(), group_, "m1", "", ""));
  ASSERT_OK(SetChecklistItemState(db(), group_, (*open)->ID, "dismissed"));
  EXPECT_TRUE(ChecklistEmailAnswered(db(), group_, "m1", "", ""));
  // A dismissed suggestion is found by its uid.
  Add("sugg", "suggested", "", "dismissed");
  EXPECT_TRUE(ChecklistEmailAnswered(db(), group_, "", "", "sugg"));
  EXPECT_FALSE(ChecklistEmailAnswered(db(), 0, "m1", "", ""));
}

TEST_F(ChecklistTest, ExtractedTasksAreStoredOnce) {
  Insert({.id = "m1", .message_id = "<m1@x>"});
  std::vector<ChecklistItem> task = {Extracted("m1", " Send the slides ")};
  // The result counts newly stored rows, so the same extraction run again gives 0.
  EXPECT_EQ(*UpsertChecklistItems(db(), group_, task), 1);
  EXPECT_EQ(*UpsertChecklistItems(db(), group_, task), 0);
  auto stored = *ListOpenChecklist(db(), group_, 0);
  ASSERT_EQ(stored.size(), 1u);
  // The UID is built from the trimmed text, so the spaces around "Send the slides" have no effect
  // on it.
  EXPECT_EQ(stored[0].UID, ChecklistUID("<m1@x>", "m1", "Send the slides"));
  EXPECT_EQ(stored[0].MessageID, "<m1@x>");
  EXPECT_EQ(stored[0].Source, "ai");
  // Without a week of its own, an extracted task gets the local date of the database clock: the
  // first ten characters of the timestamp, as in 2024-05-08.
  EXPECT_EQ(stored[0].WeekOf, FormatLocalRFC3339(db().clock().Now()).substr(0, 10));
  ASSERT_OK(SetChecklistItemState(db(), group_, stored[0].ID, "done"));
  // The same task in another case matches the finished row and must not reopen it.
  EXPECT_EQ(*UpsertChecklistItems(db(), group_, {Extracted("m1", "SEND THE SLIDES")}), 0);
  EXPECT_EQ((*GetChecklistItem(db(), group_, stored[0].ID))->State, "done");
  EXPECT_EQ(*UpsertChecklistItems(db(), group_, {Extracted("", "   ")}), 0);
  // A blank state is accepted without an error and leaves the stored state as it was.
  ASSERT_OK(SetChecklistItemState(db(), group_, stored[0].ID, " "));
  EXPECT_EQ((*GetChecklistItem(db(), group_, stored[0].ID))->State, "done");

  // The extracted task is done by now, so the lists hold just these 60. Limits 0 and 500 both give
  // 50 while 55 is honored, so a limit out of range falls back to the default instead of being
  // clamped. The newest task comes first.
  for (int i = 0; i < 60; ++i) ASSERT_OK(AddChecklistTask(db(), group_, "n" + std::to_string(i), "t", ""));
  EXPECT_EQ(ListOpenChecklist(db(), group_, 0)->size(), 50u);
  EXPECT_EQ(ListOpenChecklist(db(), group_, 500)->size(), 50u);
  EXPECT_EQ(ListOpenChecklist(db(), group_, 55)->size(), 55u);
  EXPECT_EQ(ListOpenChecklist(db(), group_, 55)->front().UID, "n59");
}

TEST_F(ChecklistTest, SenderSignalScores) {
  for (const auto& [sender, action] : std::vector<std::pair<std::string, std::string>>{
           {"a@x", "done"}, {"a@x", "dismiss"}, {"b@x", "open"}, {"b@x", "reply"}, {"c@x", "unknown"}, {"", "done"}}) {
    Exec("INSERT INTO agent_signals (group_id, sender, action, created_at) VALUES (?, ?, ?, 'now')",
         {group_, sender, action});
  }
  auto scores = SenderSignalScores(db(), group_);
  ASSERT_OK(scores);
  // Only sums are pinned: done and dismiss cancel out to 0, open and reply add up to 3. A sender
  // whose sum is 0 keeps its entry, while an unknown action or an empty sender makes none.
  EXPECT_EQ(*scores, (std::map<std::string, int64_t>{{"a@x", 0}, {"b@x", 3}}));
}

TEST_F(ChecklistTest, UIDBackfillAndWeekRepairAtOpen) {
  Insert({.id = "m1", .message_id = "<m1@x>"});
  // Two rows of one task from one message: the second collides and takes
  // its row id instead.
  Exec("INSERT INTO checklist_items (group_id, dedupe_key, text, source_email_id, uid, week_of, created_at, "
       "updated_at) VALUES (?, 'k1', 'Call', 'm1', '', '', '2024-03-04T10:00:00Z', 'x'), "
       "(?, 'k2', 'call', 'm1', NULL, '', '2024-03-05T10:00:00Z', 'x')",
       {group_, group_});
  // The rows were inserted without uid and week. Closing and reopening is what triggers the
  // repair.
  ASSERT_OK(db_->Close());
  auto reopened = OpenMailDatabase(dir_.path());
  ASSERT_OK(reopened);
  db_ = *reopened;
  Row first = db().QueryRow("SELECT id, uid, message_id, week_of FROM checklist_items WHERE dedupe_key = 'k1'");
  Row second = db().QueryRow("SELECT id, uid, week_of FROM checklist_items WHERE dedupe_key = 'k2'");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.Text(1), ChecklistUID("<m1@x>", "m1", "Call"));
  EXPECT_EQ(first.Text(2), "<m1@x>");
  EXPECT_EQ(first.Text(3), "2024-03-04");
  // "Call" and "call" from one message give the same UID, which the first row already took. The
  // second is hashed from its own row id instead, so id 2 would use "row-2", and the two stay
  // distinct.
  EXPECT_EQ(second.Text(1), ChecklistUID("", "row-" + std::to_string(second.Int64(0)), "call"));
  // The week is filled with the day of created_at itself, here a Tuesday, and not moved back to
  // the Monday.
  EXPECT_EQ(second.Text(2), "2024-03-05");
}

}  // namespace
}  // namespace kestiva::db
