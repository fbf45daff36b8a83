// Two devices, each with its own database, exchanging checklist_task
// records through their outboxes.
#include "core/services/checklist/checklist_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::services::checklist {
namespace {

// An item with just these three fields set; without a uid it is one that RecordChecklistTask
// passes over.
db::ChecklistItem Task(const std::string& email_id, const std::string& text, const std::string& uid = "") {
  db::ChecklistItem it;
  it.SourceEmailID = email_id;
  it.Text = text;
  it.UID = uid;
  return it;
}

// One simulated device: its own directory, database, outbox and group. Records move only when one
// device's Receive reads the other's outbox, so a test decides the order in which changes arrive.
struct Device {
  db::TestDir dir;
  std::shared_ptr<db::Database> db;
  outbox::RecordingOutbox out;
  int64_t group = 0;

  void Open() {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
    auto opened = db::OpenMailDatabase(dir.path());
    ASSERT_OK(opened);
    db = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db, ng);
    ASSERT_OK(g);
    // Later calls need this id, so Open must come before everything else on the device.
    group = g->ID;
  }
  // Records the item with this uid as it now stands.
  void Publish(const std::string& uid) {
    auto it = db::GetChecklistItemByUID(*db, group, uid);
    ASSERT_OK(it);
    ASSERT_TRUE(*it) << uid;
    RecordChecklistTask(&out, group, **it, false);
  }
  // Applies every record of `from`'s outbox, then empties it.
  void Receive(Device& from) {
    // Only the uid half of the key is used. The record goes into this device's own group, whatever
    // group identifier the sender wrote.
    for (const auto& r : from.out.Records()) {
      ASSERT_EQ(r.ns, kChecklistTaskKind);
      auto key = SplitChecklistTaskKey(r.key);
      ASSERT_TRUE(key) << r.key;
      ASSERT_OK(ApplyChecklistTaskRecord(*db, group, key->second, r.payload, r.deleted));
    }
    // Emptied so that the next Receive brings only newer changes and not these again.
    from.out.Clear();
  }
  // What the two devices must agree on, per uid.
  std::vector<std::string> Shared() {
    // Sorted by uid, because the two databases may have inserted the rows in a different order.
    // COALESCE makes a null and an empty field compare equal. Row id and source email are left
    // out, as they differ between devices.
    auto rows = db->Query(
        "SELECT uid, text, state, week_of, COALESCE(message_id, ''), COALESCE(sender, ''), COALESCE(due_at, ''), "
        "COALESCE(sched_event, '') FROM checklist_items ORDER BY uid");
    // An ASSERT can't be used in a function that returns a value, so the loop below checks `rows`
    // itself.
    EXPECT_OK(rows);
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string line;
      for (int i = 0; i < 8; ++i) line += rows->Text(i) + "|";
      out.push_back(line);
    }
    return out;
  }
  // One message in the device's one account.
  void Email(const std::string& id, const std::string& message_id) {
    // The account and the folder must exist before the message, whose row refers to the ids of
    // both.
    db::NewAccount a;
    a.GroupID = group;
    a.Email = "me@example.com";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto acc = db::CreateAccount(*db, a);
    ASSERT_OK(acc);
    auto f = db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                      {acc->ID});
    ASSERT_OK(f);
    auto e = db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp) VALUES (?, ?, ?, 1, ?, '', 'ann@example.com', 's', '', '2024-05-01T00:00:00Z')",
        {id, acc->ID, f->last_insert_id, message_id});
    ASSERT_OK(e);
  }
};

class ChecklistSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Open();
    b_.Open();
  }
  void TearDown() override {
    for (Device* d : {&a_, &b_}) {
      // The database is null when Open stopped at a failed ASSERT.
      if (d->db) (void)d->db->Close();
    }
  }
  Device a_, b_;
};

TEST_F(ChecklistSyncTest, DevicesEndWithTheSameItemsWhicheverSendsFirst) {
  // The same task extracted from the same message on both devices, under
  // different local email ids, gets one uid.
  a_.Email("local-a", "<plan@x.example>");
  b_.Email("local-b", "<plan@x.example>");
  ASSERT_OK(db::UpsertChecklistItems(*a_.db, a_.group, {Task("local-a", "Send the plan")}));
  // The text differs from A's in case and in a trailing space, and must still lead to the same
  // uid.
  ASSERT_OK(db::UpsertChecklistItems(*b_.db, b_.group, {Task("local-b", "send the plan ")}));
  // Worked out from the message id and the text, without the local email id, so both devices can
  // reach it on their own.
  std::string ai_uid = db::ChecklistUID("<plan@x.example>", "", "send the plan");

  // A manual item on A, then a change on each device.
  ASSERT_OK(db::AddChecklistTask(*a_.db, a_.group, "manual-1", "Book flights", "2024-05-06"));
  a_.Publish("manual-1");
  a_.Publish(ai_uid);
  // B must hold "manual-1" before it can schedule it just below.
  b_.Receive(a_);
  // The row id is looked up by uid in B's own database, since A's id for the same item would mean
  // nothing here.
  ASSERT_OK(db::SetChecklistSchedule(*b_.db, b_.group, (*db::GetChecklistItemByUID(*b_.db, b_.group, "manual-1"))->ID,
                                     "me@example.com", "cal", "ev1", "google", "2024-05-07T09:00:00Z"));
  b_.Publish("manual-1");
  ASSERT_OK(db::SetChecklistItemState(*a_.db, a_.group, (*db::GetChecklistItemByUID(*a_.db, a_.group, ai_uid))->ID,
                                      "done"));
  // The two waiting changes concern different items: A's is for the extracted task, B's for
  // "manual-1". Neither can overwrite the other, so the order of delivery must not matter.
  a_.Publish(ai_uid);
  // B's change reaches A first, then A's reaches B.
  a_.Receive(b_);
  b_.Receive(a_);
  EXPECT_EQ(a_.Shared(), b_.Shared());
  ASSERT_EQ(a_.Shared().size(), 2u);
  EXPECT_EQ(db::GetChecklistItemByUID(*b_.db, b_.group, ai_uid)->value().State, "done");
  EXPECT_EQ(db::GetChecklistItemByUID(*a_.db, a_.group, "manual-1")->value().SchedEvent, "ev1");
  // The local email link stays on its own device.
  EXPECT_EQ(db::GetChecklistItemByUID(*b_.db, b_.group, ai_uid)->value().SourceEmailID, "local-b");

  // The other order: B extracts and publishes first.
  ASSERT_OK(db::AddChecklistTask(*b_.db, b_.group, "manual-2", "Renew insurance", "2024-05-13"));
  b_.Publish("manual-2");
  a_.Receive(b_);
  // This time the item began on B and is changed on A, so the change travels back to the device
  // that made the item.
  ASSERT_OK(db::SetChecklistItemState(*a_.db, a_.group, (*db::GetChecklistItemByUID(*a_.db, a_.group, "manual-2"))->ID,
                                      "done"));
  a_.Publish("manual-2");
  b_.Receive(a_);
  EXPECT_EQ(a_.Shared(), b_.Shared());

  // A deletion dismisses the item on the other device; a second one
  // changes nothing.
  RecordChecklistTask(&a_.out, a_.group, Task("", "", "manual-2"), true);
  auto rec = a_.out.Records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].deleted);
  // The identifier comes from the recording outbox, which forms it from A's group id.
  EXPECT_EQ(rec[0].key, "group-" + std::to_string(a_.group) + "|manual-2");
  b_.Receive(a_);
  EXPECT_EQ(db::GetChecklistItemByUID(*b_.db, b_.group, "manual-2")->value().State, "dismissed");
  // The item is already dismissed, so nothing is written and false comes back. The empty payload
  // is no error, because a deletion returns before any parsing.
  EXPECT_EQ(*ApplyChecklistTaskRecord(*b_.db, b_.group, "manual-2", "", true), false);
}

TEST_F(ChecklistSyncTest, PayloadsAndWhatAReceiverDrops) {
  db::ChecklistItem it;
  it.Text = "Pay rent";
  it.Source = "manual";
  it.State = "open";
  it.DueAt = "2024-05-31";
  it.SourceEmailID = "never-travels";
  // The whole text is compared, so the order of the keys counts. An empty weekOf is still written,
  // while sender, subject and the other optional fields are left out when empty.
  EXPECT_EQ(ChecklistTaskPayload(it),
            R"({"text":"Pay rent","source":"manual","weekOf":"","state":"open","dueAt":"2024-05-31"})");
  auto back = ParseChecklistTaskPayload(ChecklistTaskPayload(it));
  ASSERT_OK(back);
  EXPECT_EQ(back->DueAt, "2024-05-31");
  EXPECT_EQ(back->SourceEmailID, "");
  // Valid JSON, but an array and not an object.
  EXPECT_FALSE(ParseChecklistTaskPayload("[1]"));
  EXPECT_FALSE(ParseChecklistTaskPayload(R"({"text":3})"));
  EXPECT_FALSE(SplitChecklistTaskKey("no-bar"));
  // The split is at the last bar, so the first half here is "g|u".
  EXPECT_EQ(SplitChecklistTaskKey("g|u|v")->second, "v");

  // A received payload and whether applying it must report a change. A dropped record is no error,
  // only false.
  struct Case {
    const char* name;
    std::string payload;
    bool applied;
  };
  const Case cases[] = {
      {"blank text", R"({"text":"  ","state":"open"})", false},
      {"unknown state", R"({"text":"x","state":"archived"})", false},
      {"bad week", R"({"text":"x","state":"open","weekOf":"2024-02-30"})", false},
      {"bad due day is cleared", R"({"text":"  Pay \n  rent ","state":"open","dueAt":"soon"})", true},
  };
  for (const Case& c : cases) {
    // Each case has its own uid, so no case finds a row left by another.
    auto r = ApplyChecklistTaskRecord(*a_.db, a_.group, std::string("u-") + c.name, c.payload, false);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(*r, c.applied) << c.name;
  }
  auto stored = db::GetChecklistItemByUID(*a_.db, a_.group, "u-bad due day is cleared");
  ASSERT_OK(stored);
  EXPECT_EQ((*stored)->Text, "Pay rent");
  // "soon" is no day, so the field was emptied and the rest of the record kept.
  EXPECT_EQ((*stored)->DueAt, "");

  // Nothing is recorded while cross-device sync is off, or without a uid.
  a_.out.SetEnabled(false);
  // These three calls each meet a different guard: sync turned off, no uid, no outbox. Sync is
  // turned on again after the first, or it would hide the test of the missing uid.
  RecordChecklistTask(&a_.out, a_.group, Task("", "t", "x"), false);
  a_.out.SetEnabled(true);
  RecordChecklistTask(&a_.out, a_.group, Task("", "t"), false);
  RecordChecklistTask(nullptr, a_.group, Task("", "t", "x"), false);
  // Earlier steps applied records straight to the database, so the outbox was empty before these
  // calls as well.
  EXPECT_TRUE(a_.out.Records().empty());
}

}  // namespace
}  // namespace kestiva::services::checklist
