// The ingest of one feed row against the desktop's own rows: what stands
// for the message locally, which slot a new copy takes, and which local
// decisions survive the hub's copy. Every case runs both ways a row is
// applied: alone through the handle (the live pull) and inside a group's
// one write transaction (the backfill).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/wipes.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/views/fts.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::cloudpull {
namespace {

using testhub::Desk;

class IngestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program installs how a stored body's derived values are made.
    ingest::InstallStoreHooks();
    desk_.Open("http://127.0.0.1:9");
    desk_.puller->clock = &clock_;
    inbox_ = AddFolder("INBOX", "inbox");
    sent_ = AddFolder("Sent", "sent");
  }
  int64_t AddFolder(const std::string& name, const std::string& type) {
    auto f = desk_.db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                            {desk_.account, name, type});
    EXPECT_OK(f);
    return f ? f->last_insert_id : 0;
  }
  // A local row as a provider sync (uid > 0) or the send path (uid < 0) writes it.
  std::string Local(int64_t folder, int64_t uid, const std::string& message_id, bool read = false) {
    const std::string id = "local-" + std::to_string(++n_);
    EXPECT_OK(desk_.db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, is_read) VALUES (?, ?, ?, ?, ?, '', 'ann@example.org', 'Hi', '', '2026-12-01T10:00:00Z', ?)",
        {id, desk_.account, folder, uid, message_id, read ? 1 : 0}));
    return id;
  }
  db::CloudMailRow Row(const std::string& message_id, const std::string& folder = "INBOX",
                       const std::string& type = "inbox") {
    db::CloudMailRow r;
    r.Seq = ++n_;
    r.MessageID = message_id;
    r.Folder = folder;
    r.FolderType = type;
    r.SenderEmail = "ann@example.org";
    r.Subject = "Hi";
    r.Timestamp = "2026-12-18T10:00:00Z";
    return r;
  }
  // Applies rows in groups, as the backfill does; each row's outcome, in order.
  std::vector<Result<CloudPuller::Ingested>> IngestGrouped(const std::vector<db::CloudMailRow>& rows,
                                                          std::optional<db::Account> account = std::nullopt) {
    std::vector<Result<CloudPuller::Ingested>> got;
    ingestCloudRows(*desk_.puller, Context::Background(), account ? *account : desk_.Acct(), rows, 0, rows.size(), cat_,
                    [&](size_t, const Result<CloudPuller::Ingested>& one) {
                      got.push_back(one);
                      return true;
                    });
    return got;
  }
  int64_t Rows(const std::string& message_id) {
    return desk_.Count("SELECT COUNT(*) FROM emails WHERE message_id = ?", {message_id});
  }
  std::string Body(const std::string& id) {
    return desk_.One("SELECT content FROM email_bodies WHERE email_id = ?", {id});
  }

  Desk desk_;
  FakeClock clock_{*ParseRFC3339("2026-12-19T12:00:00Z")};
  tabs::catContext cat_;
  int64_t inbox_ = 0, sent_ = 0, n_ = 0;
};

class IngestTest : public IngestFixture, public ::testing::WithParamInterface<bool> {
 protected:
  Result<CloudPuller::Ingested> Ingest(const db::CloudMailRow& r) { return Ingest(r, desk_.Acct()); }
  Result<CloudPuller::Ingested> Ingest(const db::CloudMailRow& r, const db::Account& account) {
    if (!GetParam()) return desk_.puller->ingestCloudMailErr(account, r, cat_);
    auto got = IngestGrouped({r}, account);
    if (got.size() != 1) return Fail(Error::New("not applied"));
    return got[0];
  }
};

TEST_P(IngestTest, WhatStandsForTheMessageLocally) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // the local row that stands for it, or ""
    db::CloudMailRow row;
    bool stored;
    int64_t rows_after;  // rows with the Message-ID
    bool body_on_prepared;
  };
  auto held_row = Row("<held@x>", "Archive", "archive");
  held_row.BodyPlain = "held body";
  auto sent_other = Row("<reply@x>", "Sent Items", "sent");
  sent_other.BodyPlain = "hub body";
  auto sent_same = Row("<reply2@x>", "Sent", "sent");
  sent_same.BodyPlain = "hub body";
  const int64_t outbox_sent = AddFolder("Outbox Sent", "sent");
  const std::vector<Case> cases = {
      {"a provider copy in another folder takes the body; no second copy",
       [&] { return Local(inbox_, 42, "<held@x>"); }, held_row, false, 1, true},
      {"an optimistic Sent row in another Sent folder only gains the body",
       [&] { return Local(outbox_sent, db::PlaceholderUID("<reply@x>"), "<reply@x>"); }, sent_other, false, 1, true},
      {"an optimistic Sent row in the same folder is replaced in place",
       [&] { return Local(sent_, -77, "<reply2@x>"); }, sent_same, true, 1, true},
      {"a row without a folder name is skipped", [] { return std::string(); }, Row("<nofolder@x>", "", ""), false, 0,
       false},
      {"a row without a Message-ID is skipped", [] { return std::string(); }, Row(""), false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prepared = c.prepare();
    auto got = Ingest(c.row);
    ASSERT_OK(got);
    EXPECT_EQ(got->stored, c.stored);
    if (!c.row.MessageID.empty()) {
      EXPECT_EQ(Rows(c.row.MessageID), c.rows_after);
    }
    if (c.body_on_prepared) {
      EXPECT_EQ(Body(prepared), c.row.BodyPlain);
      if (c.stored) {
        EXPECT_EQ(got->record.ID, prepared) << "replaced in place keeps the row's id";
      }
    }
  }
}

TEST_P(IngestTest, SlotsStatesAndBodies) {
  // Another message holds the base slot: the new copy takes "#1".
  Local(inbox_, db::PlaceholderUID("<slot@x>"), "<other@x>");
  auto slot = Ingest(Row("<slot@x>"));
  ASSERT_OK(slot);
  EXPECT_TRUE(slot->isNew);
  EXPECT_EQ(slot->record.UID, db::PlaceholderUID("<slot@x>#1"));
  // The same row again lands on the same row.
  auto again = Ingest(Row("<slot@x>"));
  ASSERT_OK(again);
  EXPECT_FALSE(again->isNew);
  EXPECT_EQ(again->record.ID, slot->record.ID);
  EXPECT_EQ(Rows("<slot@x>"), 1);

  // Read here with a queued "seen" change: the hub's unread copy keeps it read.
  auto first = Ingest(Row("<seen@x>"));
  ASSERT_OK(first);
  ASSERT_OK(desk_.db->Exec("UPDATE emails SET is_read = 1 WHERE id = ?", {first->record.ID}));
  ASSERT_OK(desk_.db->Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
      "VALUES ('op1', ?, ?, 'set_flag', 'k', '{\"flag\":\"seen\",\"value\":true}', 0, 0)",
      {first->record.ID, desk_.account}));
  ASSERT_OK(Ingest(Row("<seen@x>")));
  EXPECT_EQ(desk_.One("SELECT is_read FROM emails WHERE id = ?", {first->record.ID}), "1");

  // A Sent row is stored read.
  auto sent = Ingest(Row("<mine@x>", "Sent", "sent"));
  ASSERT_OK(sent);
  EXPECT_TRUE(sent->record.IsRead);

  struct BodyCase {
    std::string timestamp;
    bool kept;
  };
  const std::vector<BodyCase> bodies = {
      {"2026-11-03T11:00:00Z", false},  // 46 days before the clock
      {"2026-11-05T12:00:00Z", true},   // 44 days
      {"yesterday", true},              // unparsable: kept
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.timestamp);
    auto r = Row("<body-" + b.timestamp + "@x>");
    r.Timestamp = b.timestamp;
    r.BodyPlain = "text";
    auto got = Ingest(r);
    ASSERT_OK(got);
    EXPECT_EQ(db::HasEmailBody(*desk_.db, got->record.ID), b.kept);
  }
}

TEST_P(IngestTest, TheHubsTabUnlessTheUserDecided) {
  struct Case {
    std::string name;
    std::string mark;  // SQL run on the stored row before the hub's new tab arrives
    std::string want;
  };
  const std::vector<Case> cases = {
      {"adopted", "", "updates"},
      {"a Done row keeps its tab", "INSERT INTO email_marks_done (email_id, done_at) VALUES (?, '2026-12-19T00:00:00Z')", "people"},
      {"a manual tab stays",
       "INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES (?, 'people', '2026-12-19T00:00:00Z')", "people"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Row("<tab-" + c.name + "@x>");
    r.SplitInboxID = "people";
    auto got = Ingest(r);
    ASSERT_OK(got);
    if (!c.mark.empty()) {
      ASSERT_OK(desk_.db->Exec(c.mark, {got->record.ID}));
    }
    r.SplitInboxID = "updates";
    ASSERT_OK(Ingest(r));
    EXPECT_EQ(desk_.One("SELECT split_inbox_id FROM emails WHERE id = ?", {got->record.ID}), c.want);
  }
}

TEST_P(IngestTest, AnEarlierMessageIDIsReKeyedBeforeTheLookup) {
  const std::string old_id = Local(sent_, db::PlaceholderUID("<draft@x>"), "<draft@x>");
  auto r = Row("<final@x>", "Sent", "sent");
  r.PrevMessageID = "<draft@x>";
  auto got = Ingest(r);
  ASSERT_OK(got);
  EXPECT_EQ(Rows("<draft@x>"), 0);
  EXPECT_EQ(Rows("<final@x>"), 1);
  EXPECT_EQ(got->record.ID, old_id) << "the optimistic row became the hub's copy";
}

// A copy this desktop synced from the provider before the account moved to
// the hub follows a move made on another device, unless a local change of it
// is still on its way, or the account's folders are Gmail labels.
TEST_P(IngestTest, AnOwnCopyFollowsTheHubsFolder) {
  const int64_t archive = AddFolder("Archive", "archive");
  struct Case {
    std::string name;
    std::string provider;  // "" keeps the account's own
    std::string queued;  // the kind of a local change on its way, "" for none
    bool follows;
    std::string payload = "";  // of the queued move, "" for one to the Trash
  };
  const std::vector<Case> cases = {
      {"follows the hub's Archive row", "", "", true},
      {"a queued local move wins", "", "move", false},
      // It waited in the inbox for want of the folder here.
      {"a queued local move to the Archive is answered by the hub's row", "", "move", true,
       R"({"target_folder_type":"archive","mark_done":true})"},
      {"a queued copy to the Archive keeps this one where it is", "", "move", false,
       R"({"target_folder":"Archive","keep_source":true})"},
      {"a queued read change does not hold it back", "", "set_flag", true},
      {"Gmail labels: a row per label, no move", "gmail", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "<own-" + std::to_string(n_ + 1) + "@x>";
    const std::string own = Local(inbox_, 4200 + n_, mid, /*read=*/true);
    ASSERT_OK(desk_.db->Exec("UPDATE emails SET is_important = 1, split_inbox_id = 'people', thread_id = 'conv-1', "
                             "folder_name = 'INBOX' WHERE id = ?",
                             {own}));
    ASSERT_OK(db::UpdateEmailBody(*desk_.db, own, "own body", ""));
    if (!c.queued.empty()) {
      ASSERT_OK(desk_.db->Exec(
          "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
          {"op-" + own, own, desk_.account, c.queued, "k-" + own,
           !c.payload.empty()     ? c.payload
           : c.queued == "move" ? std::string("{\"folder\":\"Trash\"}")
                                : std::string("{\"flag\":\"seen\",\"value\":true}")}));
    }
    db::Account account = desk_.Acct();
    if (!c.provider.empty()) account.Provider = c.provider;
    auto r = Row(mid, "Archive", "archive");
    r.IsRead = true;
    r.IsImportant = true;
    // The same row twice: a later pull of it finds the moved copy again.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      auto got = Ingest(r, account);
      ASSERT_OK(got);
      EXPECT_EQ(Rows(mid), 1) << "no second copy";
      EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails WHERE id = ?", {own}), 1) << "the own copy is the row";
    }
    const int64_t want_folder = c.follows ? archive : inbox_;
    EXPECT_EQ(desk_.Count("SELECT folder_id FROM emails WHERE id = ?", {own}), want_folder);
    EXPECT_EQ(desk_.One("SELECT folder_name FROM emails WHERE id = ?", {own}), c.follows ? "Archive" : "INBOX");
    const int64_t uid = desk_.Count("SELECT uid FROM emails WHERE id = ?", {own});
    if (c.follows) {
      EXPECT_EQ(uid, db::PlaceholderUID(mid)) << "the provider's uid meant the old folder only";
    } else {
      EXPECT_GT(uid, 0);
    }
    // Its tab is the hub's: none in the Archive, as on every other device.
    EXPECT_EQ(desk_.One("SELECT is_read || is_important || COALESCE(split_inbox_id, '') || '/' || thread_id FROM emails "
                        "WHERE id = ?",
                        {own}),
              c.follows ? "11/conv-1" : "11people/conv-1");
    EXPECT_EQ(Body(own), "own body");
  }
}

// Another device put the message back in the Inbox: the hub's row is in
// its inbox with a tab. This device's copy, archived and marked Done here
// before, is active again there with the hub's tab, unless this device's
// own archiving is still on its way to the hub. A hub row left without a
// tab in the inbox keeps the tab this device gives it.
TEST_P(IngestTest, ADoneCopyTheHubPutsBackInItsInboxTakesItsTab) {
  const int64_t archive = AddFolder("Archive", "archive");
  struct Case {
    const char* name;
    std::string hub_tab;
    bool queued;  // this device's archiving not at the hub yet
    std::string want;  // tab, "done" when still done
  };
  const Case cases[] = {
      {"put back on another device", "feed", false, "feed"},
      {"this device's archiving on its way", "feed", true, "done"},
      {"the hub gave it no tab", "", false, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "<back-" + std::to_string(n_ + 1) + "@x>";
    const std::string own = Local(archive, 4300 + n_, mid, /*read=*/true);
    ASSERT_OK(db::MarkEmailDone(*desk_.db, own));
    if (c.queued) {
      ASSERT_OK(desk_.db->Exec(
          "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
          "VALUES (?, ?, ?, 'move', ?, '{\"target_folder_type\":\"archive\",\"mark_done\":true}', 0, 0)",
          {"op-" + own, own, desk_.account, "k-" + own}));
    }
    auto r = Row(mid);
    r.IsRead = true;
    r.SplitInboxID = c.hub_tab;
    ASSERT_OK(Ingest(r));
    EXPECT_EQ(Rows(mid), 1);
    const std::string done = desk_.One("SELECT COUNT(*) FROM email_marks_done WHERE email_id = ?", {own});
    EXPECT_EQ(done == "1" ? "done" : desk_.One("SELECT split_inbox_id FROM emails WHERE id = ?", {own}), c.want);
  }
}

// This device moved the message (its move still on its way to the hub)
// while another device flagged it: the hub's row, flagged, still shows the
// message where it was. A copy made there would stay beside the moved one
// whichever change wins, so none is made; the flag is taken. A Sent row is
// another copy, and on Gmail a row per label is no move.
TEST_P(IngestTest, AMoveOnItsWayMakesNoSecondCopyWhereTheHubStillHasIt) {
  const int64_t archive = AddFolder("Archive", "archive");
  struct Case {
    std::string name;
    std::string provider;  // "" keeps the account's own
    db::CloudMailRow row;
    int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"the inbox row of a message moved to the archive", "", Row("<moving-1@x>"), 1},
      {"its Sent copy is stored", "", Row("<moving-2@x>", "Sent", "sent"), 2},
      {"Gmail labels: a row per label", "gmail", Row("<moving-3@x>"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string moved = Local(archive, db::PlaceholderUID(c.row.MessageID), c.row.MessageID);
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, created_at, "
        "updated_at) VALUES (?, ?, ?, 'move', 'move', '{\"target_folder_type\":\"archive\",\"mark_done\":true}', "
        "'inflight', 0, 0)",
        {"op-" + moved, moved, desk_.account}));
    db::Account account = desk_.Acct();
    if (!c.provider.empty()) account.Provider = c.provider;
    db::CloudMailRow r = c.row;
    r.IsImportant = true;
    ASSERT_OK(Ingest(r, account));
    EXPECT_EQ(Rows(r.MessageID), c.rows_after);
    EXPECT_EQ(desk_.Count("SELECT folder_id FROM emails WHERE id = ?", {moved}), archive) << "the move stands";
    if (c.rows_after == 1) {
      EXPECT_EQ(desk_.One("SELECT is_important FROM emails WHERE id = ?", {moved}), "1") << "the other change is taken";
    }
  }
}

// This device moved its copy; the hub's row comes where that move's answer
// put it: the hub answered the move as done but kept another device's later
// change (and no tombstone of the folder this device's move went to
// follows), or applied it while the copy waited in the inbox for want of the
// folder here.
TEST_P(IngestTest, ACopyThisDeviceMovedFollowsTheHubsRowWithWhatTheUserSetOnIt) {
  const int64_t archive = AddFolder("Archive", "archive");
  const int64_t snoozed = AddFolder("Kestiva/Snoozed", "snoozed");
  struct Case {
    std::string name;
    int64_t copy_folder;     // where this device's copy is
    std::string target;      // the folder type this device's move goes to; "": a copy to the Archive keeping its source
    std::string op_state;
    bool hub_copy_here;      // the hub's copy in the Archive is stored already
    int64_t copy_after;      // where this device's copy is after; 0: merged into the hub's
  };
  const std::vector<Case> cases = {
      {"a move that lost at the hub: the copy follows", snoozed, "snoozed", "confirmed", false, archive},
      {"a move that lost, the hub's copy is here already: it takes the snooze", snoozed, "snoozed", "confirmed", true,
       0},
      {"a move that lost, still on its way: nothing moves yet", snoozed, "snoozed", "inflight", false, snoozed},
      {"a move on its way into the hub's folder: the copy follows", inbox_, "archive", "pending", false, archive},
      {"a copy made here that kept its source: the hub's row is the new copy", inbox_, "", "confirmed", false,
       inbox_},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "<moved-" + std::to_string(++k) + "@x>";
    const std::string copy = Local(c.copy_folder, db::PlaceholderUID(mid), mid);
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, created_at, "
        "updated_at) VALUES (?, ?, ?, 'move', 'move', ?, ?, 0, 0)",
        {"op-" + copy, copy, desk_.account,
         c.target.empty() ? std::string(R"({"target_folder":"Archive","keep_source":true})")
                          : R"({"target_folder_type":")" + c.target + R"(","mark_done":false})",
         c.op_state}));
    ASSERT_OK(desk_.db->Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at) VALUES (?, "
                             "'2027-01-03T08:00:00Z', '2026-12-31T08:00:00Z')",
                             {copy}));
    const std::string hub_copy = c.hub_copy_here ? Local(archive, db::PlaceholderUID(mid), mid) : "";
    ASSERT_OK(Ingest(Row(mid, "Archive", "archive")));
    EXPECT_EQ(Rows(mid), c.target.empty() ? 2 : 1) << "a copy for each of the hub's";
    const std::string standing = c.copy_after == 0 ? hub_copy : copy;
    EXPECT_EQ(desk_.Count("SELECT folder_id FROM emails WHERE id = ?", {standing}), c.copy_after ? c.copy_after : archive);
    EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = ?", {standing}), 1)
        << "the snooze the user set stays with the message";
  }
}

// The account is removed here while the hub's rows of it are on their way
// (the changes this desktop made of it coming back through the hub): they
// are skipped in words, and nothing is written that its removal would
// refuse.
TEST_P(IngestTest, RowsOfAnAccountRemovedHereMeanwhileAreSkippedInWords) {
  const db::Account account = desk_.Acct();
  Local(inbox_, 42, "<kept@x>");
  ASSERT_OK(db::DeleteAccountAndData(*desk_.db, account.ID));
  LogCapture log;
  for (const auto& row : {Row("<new@x>"), Row("<kept@x>"), Row("<moved@x>", "Archive", "archive")}) {
    SCOPED_TRACE(row.MessageID);
    auto got = Ingest(row, account);
    ASSERT_OK(got);
    EXPECT_FALSE(got->stored);
    EXPECT_EQ(Rows(row.MessageID), 0);
  }
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM folders WHERE account_id = ?", {account.ID}), 0);
  EXPECT_NE(log.Text().find("is no longer on this computer; the hub's row is skipped"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("FOREIGN KEY"), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Ways, IngestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InAGroup" : "Alone"; });

class IngestGroupTest : public IngestFixture {
 protected:
  // Runs `sql` on the one write connection: a TEMP trigger there fires for
  // every write of the group.
  void OnWriteConn(const std::function<Error(db::Conn&)>& fn) {
    ASSERT_OK(desk_.db->WithWriteConn(Context::Background(), fn));
  }
};

TEST_F(IngestGroupTest, ARowSeesTheGroupsEarlierRowsAndABadRowCostsOnlyItself) {
  // The store refuses one message, as a failing write would.
  OnWriteConn([](db::Conn& c) {
    return c.ExecScript(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.emails WHEN NEW.message_id = '<bad@x>' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TEMP TRIGGER refuse_tab BEFORE UPDATE OF split_inbox_id ON main.emails "
        "WHEN NEW.message_id = '<held@x>' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  std::vector<std::string> hooked;  // body-written hooks, with what the read pool saw then
  db::SetBodyWrittenHook(*desk_.db, [&](const std::string& id, const imageprivacy::Analysis&) {
    hooked.push_back(id + ":" + Body(id));
  });
  auto bodied = Row("<body@x>");
  bodied.Subject = "Quarterly zebra report";
  bodied.BodyPlain = "the giraffe figures";
  bodied.AttachmentMetadata = R"([{"filename":"q4.pdf","mime_type":"application/pdf","size":120,"part_num":"2"}])";
  bodied.AttachmentCount = 1;
  auto rekeyed = Row("<final@x>", "Sent", "sent");
  rekeyed.PrevMessageID = "<draft@x>";
  const std::string draft = Local(sent_, db::PlaceholderUID("<draft@x>"), "<draft@x>");
  // A provider copy takes the body, then its tab change is refused.
  const std::string held = Local(inbox_, 42, "<held@x>");
  auto onto_held = Row("<held@x>");
  onto_held.BodyPlain = "held text";
  onto_held.SplitInboxID = "updates";
  const std::vector<db::CloudMailRow> rows = {Row("<dup@x>"), Row("<dup@x>"),           Row("<bad@x>"), rekeyed,
                                              onto_held,      Row("<p@x>", "Projects"), bodied};
  auto got = IngestGrouped(rows);
  ASSERT_EQ(got.size(), rows.size());
  ASSERT_OK(got[0]);
  ASSERT_OK(got[1]);
  EXPECT_TRUE(got[0]->isNew);
  EXPECT_FALSE(got[1]->isNew) << "the second copy finds the first, written earlier in the same group";
  EXPECT_EQ(got[1]->record.ID, got[0]->record.ID);
  EXPECT_EQ(Rows("<dup@x>"), 1);
  EXPECT_FALSE(got[2]) << "the refused row fails alone";
  EXPECT_EQ(Rows("<bad@x>"), 0);
  ASSERT_OK(got[3]);
  EXPECT_EQ(got[3]->record.ID, draft) << "a re-keyed placeholder still becomes the hub's copy";
  EXPECT_EQ(Rows("<draft@x>"), 0);
  EXPECT_FALSE(got[4]);
  EXPECT_EQ(Body(held), "") << "a failing row's earlier writes are undone with it";
  ASSERT_OK(got[5]);
  EXPECT_TRUE(got[5]->stored) << "a folder not here yet is made";
  EXPECT_TRUE(db::GetFolderByRemoteName(*desk_.db, desk_.account, "Projects"));
  ASSERT_OK(got[6]);
  EXPECT_EQ(hooked, std::vector<std::string>{got[6]->record.ID + ":the giraffe figures"})
      << "the hook runs once the body is committed, and only for bodies that were";
  EXPECT_EQ(desk_.One("SELECT filename FROM attachments WHERE email_id = ?", {got[6]->record.ID}), "q4.pdf");

  // The full-text index took the group's rows: subject and body words.
  for (const std::string word : {"zebra", "giraffe"}) {
    SCOPED_TRACE(word);
    auto found = db::SearchEmails(*desk_.db, word);
    ASSERT_OK(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].MessageID.value_or(""), "<body@x>");
  }
}

TEST_F(IngestGroupTest, AForegroundWriteWaitingForTheConnectionGoesBeforeTheRestOfTheGroup) {
  // When the third row is written, a user's write starts on another thread;
  // the hook returns once that write waits for the connection.
  struct Hold {
    db::Database* db = nullptr;
    std::thread user;
    std::atomic<int64_t> seen{-1};
  } hold;
  hold.db = desk_.db.get();
  OnWriteConn([&](db::Conn& c) -> Error {
    int rc = sqlite3_create_function_v2(
        c.raw(), "user_writes_now", 0, SQLITE_UTF8, &hold,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          auto* h = static_cast<Hold*>(sqlite3_user_data(ctx));
          const int64_t waits = h->db->WriteStats().wait_count;
          h->user = std::thread([h] {
            EXPECT_OK(h->db->WriteTx(Context::Background(), db::WritePriority::kForeground, [h](db::Tx& tx) -> Error {
              h->seen = tx.QueryRow("SELECT COUNT(*) FROM emails").Int64(0);
              return {};
            }));
          });
          while (h->db->WriteStats().wait_count == waits) std::this_thread::yield();
          sqlite3_result_null(ctx);
        },
        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error::New("create function");
    return c.ExecScript(
        "CREATE TEMP TRIGGER user_write AFTER INSERT ON main.emails WHEN NEW.message_id = '<r-3@x>' "
        "BEGIN SELECT user_writes_now(); END");
  });
  std::vector<db::CloudMailRow> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back(Row("<r-" + std::to_string(i) + "@x>"));
  auto got = IngestGrouped(rows);
  ASSERT_TRUE(hold.user.joinable());
  hold.user.join();
  EXPECT_EQ(hold.seen.load(), 3) << "the user's write came right after the row that was being written";
  ASSERT_EQ(got.size(), rows.size());
  for (const auto& one : got) EXPECT_OK(one);
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails"), 10);
}


}  // namespace
}  // namespace kestiva::services::cloudpull
