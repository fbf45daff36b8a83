// The folder passes against a real Dovecot, with doveadm as the other
// client: what it saves, flags, moves and expunges reaches the store, a
// UIDVALIDITY change resets the folder without losing queued work, and
// folders renamed, removed and made there are followed.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/events/emitter.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/reconcile.h"

namespace kestiva::services::sync::folders {
namespace {

using kestiva::testing::Dovecot;
namespace imapp = mailprovider::imap;

class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  bool IsAppFocused() const override { return false; }
  int Count(const std::string& name) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& e : events) n += e.first == name;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

std::string Message(int n, const std::string& msgid) {
  std::string date = FormatRFC3339(RealClock().Now());
  return "From: Ann <ann@example.com>\r\nTo: alice@example.com\r\nSubject: note " + std::to_string(n) +
         "\r\nMessage-ID: <" + msgid + ">\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody " + std::to_string(n) +
         "\r\n";
}

class FoldersDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{"u1", "secret"}, {"u2", "secret"}, {"u3", "secret"}, {"u4", "secret"}, {"u5", "secret"},
                              {"u6", "secret"}, {"u7", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void Open(const std::string& user) {
    user_ = user;
    ::setenv("KESTIVA_ENCRYPTION_KEY", "folders-test-master-key", 0);
    auto opened = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db_, ng);
    ASSERT_OK(g);
    db::NewAccount na;
    na.GroupID = g->ID;
    na.Email = user + "@example.com";
    na.Provider = "imap";
    na.IMAPHost = "127.0.0.1";
    na.IMAPPort = server_->imaps_port();
    auto a = db::CreateAccount(*db_, na);
    ASSERT_OK(a);
    account_ = *a;
    imapp::Config cfg;
    cfg.email = user;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = server_->imaps_port();
    cfg.imapOptions.ca_file = server_->ca_file();
    provider_ = std::make_shared<imapp::Provider>(cfg);
    ASSERT_FALSE(provider_->Connect(Context()));
    ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user, "Work"}));
    inbox_ = AddFolder("INBOX", "inbox");
    work_ = AddFolder("Work", "custom");
    Env env;
    env.db = db_;
    env.emitter = &emitter_;
    sync_ = std::make_unique<FolderSync>(env);
  }
  void TearDown() override {
    if (provider_) Ignore(provider_->Close());
    sync_.reset();
    if (db_) Ignore(db_->Close());
  }

  db::Folder AddFolder(const std::string& name, const std::string& type) {
    db::Folder f;
    f.AccountID = account_.ID;
    f.RemoteName = name;
    f.FolderType = type;
    // Synced from the start of the folder.
    f.LastUID = 0;
    auto st = provider_->FolderState(Context(), name);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) f.UIDValidity = std::stoll(st->Identity);
    auto r = db::CreateFolder(*db_, f);
    EXPECT_OK(r);
    return r ? *r : f;
  }
  db::Folder Reload(const db::Folder& f) {
    auto r = db::GetFolderByID(*db_, f.ID);
    EXPECT_OK(r);
    return *r;
  }
  void Save(int n, const std::string& mailbox = "INBOX") {
    ASSERT_FALSE(server_->Append(user_, mailbox, Message(n, "m" + std::to_string(n) + "@example.com")));
  }
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.ok() ? r.Int64(0) : -1;
  }
  std::string RowByMsgID(const std::string& msgid) {
    db::Row r = db_->QueryRow("SELECT id FROM emails WHERE message_id = ? AND is_deleted = 0", {msgid});
    return r.ok() ? r.Text(0) : "";
  }

  static Dovecot* server_;
  std::string user_;
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  db::Account account_;
  std::shared_ptr<imapp::Provider> provider_;
  db::Folder inbox_, work_;
  RecordingEmitter emitter_;
  std::unique_ptr<FolderSync> sync_;
};
Dovecot* FoldersDovecotTest::server_ = nullptr;

TEST_F(FoldersDovecotTest, SavedMailArrivesAndTheCursorFollows) {
  Open("u1");
  for (int i = 1; i <= 3; ++i) Save(i);
  FolderOutcome first = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(first.err);
  EXPECT_EQ(first.stored, 3);
  EXPECT_EQ(Reload(inbox_).LastUID, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND subject LIKE 'note %'", {inbox_.ID}), 3);

  // The second pass fetches only what arrived since.
  Save(4);
  FolderOutcome second = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(second.err);
  EXPECT_EQ(second.stored, 1);
  EXPECT_EQ(Reload(inbox_).LastUID, 4);

  // A full pass over the account stores nothing new and says nothing new.
  ASSERT_OK(sync_->syncOnceWithProvider(Context(), account_.ID, provider_));
  EXPECT_EQ(emitter_.Count("emails:new"), 0);
  Save(5, "Work");
  ASSERT_OK(sync_->syncOnceWithProvider(Context(), account_.ID, provider_));
  EXPECT_EQ(emitter_.Count("emails:new"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {work_.ID}), 1);
}

TEST_F(FoldersDovecotTest, FlagMoveAndExpungeByAnotherClientReachTheStore) {
  Open("u2");
  for (int i = 1; i <= 4; ++i) Save(i);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_read = 0", {inbox_.ID}), 4);

  ASSERT_TRUE(server_->Doveadm({"flags", "add", "-u", user_, "\\Seen", "mailbox", "INBOX", "uid", "1"}));
  ASSERT_TRUE(server_->Doveadm({"flags", "add", "-u", user_, "\\Flagged", "mailbox", "INBOX", "uid", "4"}));
  ASSERT_TRUE(server_->Doveadm({"move", "-u", user_, "Work", "mailbox", "INBOX", "uid", "2"}));
  ASSERT_TRUE(server_->Doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "uid", "3"}));

  RecordingEmitter emitter;
  Reconciler rec(*sync_, account_.ID, SessionHooks{}, RealClock().Now());
  auto c = rec.reconcileFolder(Context(), provider_, Reload(inbox_));
  ASSERT_OK(c);
  EXPECT_EQ(c->rcv, 1);
  EXPECT_EQ(c->del, 1);
  EXPECT_EQ(c->fc, 2);

  db::Row r1 = db_->QueryRow("SELECT is_read, is_important FROM emails WHERE message_id = 'm1@example.com'");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1.Int64(0), 1);
  db::Row r4 = db_->QueryRow("SELECT is_important FROM emails WHERE message_id = 'm4@example.com'");
  ASSERT_TRUE(r4.ok());
  EXPECT_EQ(r4.Int64(0), 1);
  db::Row moved = db_->QueryRow(
      "SELECT folder_id, is_deleted, provider_message_id FROM emails WHERE message_id = 'm2@example.com'");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.Int64(0), work_.ID);
  EXPECT_EQ(moved.Int64(1), 0);
  EXPECT_EQ(moved.Text(2), std::to_string(*work_.UIDValidity) + ":1");
  EXPECT_EQ(Count("SELECT is_deleted FROM emails WHERE message_id = 'm3@example.com'"), 1);

  // The folder's mod-sequence is stored, so an unchanged folder on the same
  // connection is skipped after one status request; a new connection
  // reconciles in full again.
  EXPECT_TRUE(Reload(inbox_).LastModSeq.has_value());
  ASSERT_TRUE(server_->Doveadm({"flags", "add", "-u", user_, "\\Seen", "mailbox", "INBOX", "uid", "4"}));
  auto again = rec.reconcileFolder(Context(), provider_, Reload(inbox_));
  ASSERT_OK(again);
  EXPECT_EQ(again->fc, 1) << "the CONDSTORE changes since the stored mod-sequence carry the new read state";
  auto unchanged = rec.reconcileFolder(Context(), provider_, Reload(inbox_));
  ASSERT_OK(unchanged);
  EXPECT_EQ(unchanged->fc + unchanged->del + unchanged->add + unchanged->rcv, 0);
}

TEST_F(FoldersDovecotTest, MessagesMissingLocallyAreFetchedByReconcile) {
  Open("u3");
  for (int i = 1; i <= 5; ++i) Save(i);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  // Lose two rows locally: one inside the UID range (a hole), one the
  // newest.
  ASSERT_TRUE(db_->Exec("DELETE FROM emails WHERE message_id IN ('m2@example.com', 'm5@example.com')"));
  Reconciler rec(*sync_, account_.ID, SessionHooks{}, RealClock().Now());
  auto c = rec.reconcileFolder(Context(), provider_, Reload(inbox_));
  ASSERT_OK(c);
  EXPECT_EQ(c->add, 2);
  EXPECT_NE(RowByMsgID("m2@example.com"), "");
  EXPECT_NE(RowByMsgID("m5@example.com"), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0", {inbox_.ID}), 5);
}

// The server's UID of each message of a mailbox, by Message-ID.
std::map<std::string, int64_t> ServerUIDs(const Dovecot& d, const std::string& user, const std::string& mailbox) {
  std::map<std::string, int64_t> out;
  auto listed = d.Doveadm({"fetch", "-u", user, "uid hdr.message-id", "mailbox", mailbox, "all"});
  if (!listed) return out;
  int64_t uid = 0;
  std::istringstream in(*listed);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("uid: ", 0) == 0) uid = std::stoll(line.substr(5));
    if (line.rfind("hdr.message-id: ", 0) == 0) {
      std::string id = line.substr(16);
      if (id.size() > 2 && id.front() == '<') id = id.substr(1, id.size() - 2);
      out[id] = uid;
    }
  }
  return out;
}

// A mailbox rebuilt under a new UIDVALIDITY numbers its messages anew, so
// most stored UIDs name another message now. The rows are matched by
// Message-ID (by envelope where a message has none) and take their new ids
// in one step: the user's notes, marks, snoozes, set-asides and tab moves
// stay on them, queued changes follow their message, the message the
// server lost goes with a tombstone, mail that arrived meanwhile is fetched,
// and no message is stored twice.
TEST_F(FoldersDovecotTest, ANewUIDValidityFindsTheRowsAgainByMessageIDWithEverythingOnThem) {
  Open("u4");
  for (int i = 1; i <= 5; ++i) Save(i);
  ASSERT_FALSE(server_->Append(user_, "INBOX",
                               "From: Cy <cy@example.com>\r\nTo: u4@example.com\r\nSubject: no id here\r\n"
                               "Date: Mon, 1 Jan 2024 11:00:00 +0000\r\n\r\nwithout a Message-ID\r\n"));
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_.ID}), 6);
  std::map<std::string, std::string> row_of;
  for (int i = 1; i <= 5; ++i) row_of["m" + std::to_string(i)] = RowByMsgID("m" + std::to_string(i) + "@example.com");
  db::Row idless = db_->QueryRow("SELECT id FROM emails WHERE message_id IS NULL");
  ASSERT_TRUE(idless.ok());
  const std::string idless_row = idless.Text(0);

  // What the user put on the rows.
  const std::string now = "2024-01-02 10:00:00";
  ASSERT_TRUE(db_->Exec("INSERT INTO email_notes (email_id, note) VALUES (?, 'call Ann back')", {row_of["m1"]}));
  ASSERT_TRUE(db_->Exec("INSERT INTO email_notes (email_id, note) VALUES (?, 'no id, still mine')", {idless_row}));
  ASSERT_TRUE(db_->Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES (?, ?)", {row_of["m2"], now}));
  ASSERT_TRUE(db_->Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at) VALUES (?, "
                        "'2030-01-01T00:00:00Z', ?)",
                        {row_of["m3"], now}));
  ASSERT_TRUE(db_->Exec("INSERT INTO email_set_aside (email_id, set_aside_at) VALUES (?, ?)", {row_of["m3"], now}));
  ASSERT_TRUE(db_->Exec("UPDATE emails SET split_inbox_id = 'paper_trail' WHERE id = ?", {row_of["m4"]}));
  ASSERT_TRUE(db_->Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) VALUES (?, "
                        "'paper_trail', ?)",
                        {row_of["m4"], now}));
  // A read mark not yet on the server, and m5 archived locally with its
  // move still queued: both name the old UIDs.
  auto queue = [&](const std::string& id, const std::string& email, const std::string& kind, const std::string& from,
                   const std::string& payload) {
    db::Row r = db_->QueryRow("SELECT provider_message_id, message_id FROM emails WHERE id = ?", {email});
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, "
        "provider_msgid, rfc_message_id, state, created_at, updated_at) VALUES (?, ?, ?, ?, 'k', ?, ?, ?, ?, "
        "'pending', 0, 0)",
        {id, email, account_.ID, kind, payload, from, r.Text(0), r.Text(1)}));
  };
  queue("read-op", row_of["m1"], "set_flag", "", "{\"flag\":\"seen\",\"value\":true}");
  queue("move-op", row_of["m5"], "move", "INBOX", "{\"target_folder_type\":\"archive\",\"mark_done\":true}");
  ASSERT_TRUE(db_->Exec("UPDATE emails SET folder_id = ?, folder_name = 'Work' WHERE id = ?", {work_.ID, row_of["m5"]}));

  // Meanwhile on the server: m2 is gone, m6 arrives, and the mailbox is
  // rebuilt.
  ASSERT_TRUE(server_->Doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "header", "Message-ID", "m2@example.com"}));
  Save(6);
  auto renumbered = server_->Renumber(user_, "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();
  ASSERT_NE(*renumbered, *inbox_.UIDValidity);
  Ignore(provider_->Close());
  ASSERT_FALSE(provider_->Connect(Context()));
  int64_t tombstones_before = Count("SELECT COUNT(*) FROM email_feed_tombstones");

  FolderOutcome r = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(r.err);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.stored, 1) << "m6, which no row held";
  EXPECT_EQ(emitter_.Count("sync:folder_reset"), 1);

  const std::string v = std::to_string(*renumbered);
  auto uids = ServerUIDs(*server_, user_, "INBOX");
  for (const char* m : {"m1", "m3", "m4", "m5"}) {
    SCOPED_TRACE(m);
    const std::string msgid = std::string(m) + "@example.com";
    ASSERT_TRUE(uids.count(msgid));
    db::Row row = db_->QueryRow("SELECT id, provider_message_id, uid FROM emails WHERE message_id = ?", {msgid});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row.Text(0), row_of[m]) << "the same row, not a new one";
    EXPECT_EQ(row.Text(1), v + ":" + std::to_string(uids[msgid]));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = ?", {msgid}), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ? AND folder_id = ?", {row_of["m5"], work_.ID}), 1)
      << "the archived row stays where the user put it, its UID there untouched";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = ? AND note = 'call Ann back'", {row_of["m1"]}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = ?", {idless_row}), 1)
      << "a message without a Message-ID is found again by its envelope";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze WHERE email_id = ?", {row_of["m3"]}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_set_aside WHERE email_id = ?", {row_of["m3"]}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ? AND split_inbox_id = 'paper_trail'", {row_of["m4"]}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_manual_split_inbox WHERE email_id = ?", {row_of["m4"]}), 1);

  // The queued changes name the messages' new ids.
  for (const auto& [op, m] : {std::pair{"read-op", "m1"}, std::pair{"move-op", "m5"}}) {
    db::Row o = db_->QueryRow("SELECT provider_msgid FROM operations WHERE id = ?", {op});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.Text(0), v + ":" + std::to_string(uids[std::string(m) + "@example.com"])) << op;
  }
  db::Row moved = db_->QueryRow("SELECT provider_message_id FROM emails WHERE id = ?", {row_of["m5"]});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.Text(0), v + ":" + std::to_string(uids["m5@example.com"]));

  // m2 went with its tombstone and its Done mark; m6 came in.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ?", {row_of["m2"]}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones WHERE message_id = 'm2@example.com'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones") - tombstones_before, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'm6@example.com' AND folder_id = ?", {inbox_.ID}), 1);

  db::Folder after = Reload(inbox_);
  EXPECT_EQ(after.UIDValidity, *renumbered);
  int64_t highest = 0;
  for (const auto& [id, uid] : uids) highest = std::max(highest, uid);
  EXPECT_EQ(after.LastUID, highest);
  EXPECT_EQ(after.SeedWindowDays, 0);
  EXPECT_FALSE(after.OldestUID.has_value());

  // The next pass finds nothing new and stores nothing twice.
  FolderOutcome next = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(next.err);
  EXPECT_FALSE(next.reset);
  EXPECT_EQ(next.stored, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_.ID}), 5);
}

// The mail the sync server gave, of an account the user has since signed in
// to here: the first pass finds each message's copy on the server by its
// Message-ID before it fetches anything, and each row takes its address
// with what the user did to it kept: a flag still on its way, a move or a
// deletion made before the sign-in (which then go from the copy's folder).
// A row whose copy the server keeps elsewhere now follows it; one whose
// message the server no longer has goes. Neither that pass nor a reconcile
// after it undoes anything or stores anything twice.
TEST_F(FoldersDovecotTest, TheMailTheSyncServerGaveIsMatchedWithTheServersCopiesKeepingWhatTheUserDid) {
  Open("u7");
  for (int i = 1; i <= 4; ++i) Save(i);
  Save(5, "Work");
  // The folders and rows as the sync server gave them: no cursor, and rows
  // with no address on the server.
  ASSERT_TRUE(db_->Exec("UPDATE folders SET last_uid = NULL, uid_validity = NULL WHERE account_id = ?", {account_.ID}));
  auto copy = [&](const std::string& id, int n, const db::Folder& folder, bool flagged) {
    const std::string msgid = "m" + std::to_string(n) + "@example.com";
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, folder_name, is_important) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.com', ?, '', "
        "'2024-01-01T10:00:00Z', ?, ?)",
        {id, account_.ID, folder.ID, db::PlaceholderUID(msgid), msgid, "note " + std::to_string(n), folder.RemoteName,
         flagged}));
  };
  auto queue = [&](const std::string& id, const std::string& email, const std::string& kind, int n,
                   const std::string& payload) {
    ASSERT_TRUE(db_->Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, "
                          "source_remote, provider_msgid, rfc_message_id, state, created_at, updated_at) VALUES (?, ?, "
                          "?, ?, ?, ?, 'INBOX', '', ?, 'pending', 0, 0)",
                          {id, email, account_.ID, kind, id, payload, "m" + std::to_string(n) + "@example.com"}));
  };
  copy("h1", 1, inbox_, false);
  // Moved to Work while the sync server still carried the account.
  copy("h2", 2, work_, false);
  queue("move-op", "h2", "move", 2, "{\"target_folder\":\"Work\"}");
  copy("h3", 3, inbox_, true);
  queue("flag-op", "h3", "set_flag", 3, "{\"flag\":\"flagged\",\"value\":true}");
  // Deleted for good: its row is gone here.
  queue("delete-op", "h4", "delete", 4, "{}");
  // Moved on the server by another client since.
  copy("h5", 5, inbox_, false);
  // Gone from the server, a read mark waiting on it.
  copy("h6", 6, inbox_, false);
  queue("read-op", "h6", "set_flag", 6, "{\"flag\":\"seen\",\"value\":true}");

  auto inbox_state = provider_->FolderState(Context(), "INBOX");
  ASSERT_OK(inbox_state);
  const std::string v = inbox_state->Identity;
  auto work_state = provider_->FolderState(Context(), "Work");
  ASSERT_OK(work_state);
  auto in_inbox = ServerUIDs(*server_, user_, "INBOX");
  auto in_work = ServerUIDs(*server_, user_, "Work");
  const auto inbox_id = [&](int n) { return v + ":" + std::to_string(in_inbox["m" + std::to_string(n) + "@example.com"]); };
  auto row = [&](const std::string& id) {
    db::Row r = db_->QueryRow(
        "SELECT f.remote_name || ' ' || COALESCE(e.provider_message_id, '') || ' ' || (e.uid >= ?) || ' ' || "
        "e.is_important || ' ' || e.is_deleted FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = ?",
        {db::kFirstParkingUID, id});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  };
  auto ops = [&] {
    std::string out;
    auto r = db_->Query("SELECT id || ' ' || source_remote || ' ' || provider_msgid FROM operations ORDER BY id");
    while (r && r->Next()) out += r->Text(0) + "; ";
    return out;
  };
  const auto expect_matched = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(row("h1"), "INBOX " + inbox_id(1) + " 0 0 0");
    EXPECT_EQ(row("h2"), "Work " + inbox_id(2) + " 1 0 0") << "it waits in Work for its move, from INBOX's copy";
    EXPECT_EQ(row("h3"), "INBOX " + inbox_id(3) + " 0 1 0") << "its flag, on its way, stays";
    EXPECT_EQ(row("h5"), "Work " + work_state->Identity + ":" + std::to_string(in_work["m5@example.com"]) + " 0 0 0");
    EXPECT_EQ(row("h6"), "INBOX  0 0 1") << "gone from the server";
    EXPECT_EQ(ops(), "delete-op INBOX " + inbox_id(4) + "; flag-op INBOX ; move-op INBOX " + inbox_id(2) + "; ");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 0"), 4);
  };

  ASSERT_OK(sync_->syncOnceWithProvider(Context(), account_.ID, provider_));
  expect_matched("the first pass");
  db::Folder inbox = Reload(inbox_);
  EXPECT_EQ(inbox.UIDValidity, std::stoll(v));
  EXPECT_EQ(inbox.LastUID, in_inbox["m4@example.com"]) << "held up to the last message";

  Reconciler rec(*sync_, account_.ID, {}, RealClock().Now());
  ASSERT_OK(rec.reconcileAll(Context(), provider_));
  ASSERT_OK(sync_->syncOnceWithProvider(Context(), account_.ID, provider_));
  expect_matched("a reconcile and a pass after it");
}

// Every message given a new UID under the same UIDVALIDITY (moved out and
// back): forward sync meets them as new UIDs, and each one's row takes its
// new UID instead of the message being stored a second time.
TEST_F(FoldersDovecotTest, MessagesRenumberedUnderTheSameUIDValidityAreNotStoredTwice) {
  Open("u5");
  for (int i = 1; i <= 4; ++i) Save(i);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  const std::string noted = RowByMsgID("m2@example.com");
  ASSERT_TRUE(db_->Exec("INSERT INTO email_notes (email_id, note) VALUES (?, 'keep me')", {noted}));
  auto renumbered = server_->Renumber(user_, "INBOX", Dovecot::Renumbering::kSameUIDValidity);
  ASSERT_TRUE(renumbered) << renumbered.error().Message();
  ASSERT_EQ(*renumbered, *inbox_.UIDValidity);
  Ignore(provider_->Close());
  ASSERT_FALSE(provider_->Connect(Context()));

  FolderOutcome r = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(r.err);
  EXPECT_EQ(r.stored, 0) << "nothing new arrived";
  EXPECT_EQ(emitter_.Count("emails:new"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_.ID}), 4);
  auto uids = ServerUIDs(*server_, user_, "INBOX");
  for (int i = 1; i <= 4; ++i) {
    const std::string msgid = "m" + std::to_string(i) + "@example.com";
    EXPECT_EQ(Count("SELECT uid FROM emails WHERE message_id = ?", {msgid}), uids[msgid]) << msgid;
  }
  EXPECT_EQ(RowByMsgID("m2@example.com"), noted);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = ?", {noted}), 1);

  // A message the folder really holds twice stays twice.
  ASSERT_FALSE(server_->Append(user_, "INBOX", Message(3, "m3@example.com")));
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'm3@example.com'"), 2);
}

TEST_F(FoldersDovecotTest, FoldersRenamedRemovedAndMadeOnTheServerAreFollowed) {
  Open("u6");
  ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user_, "Gone"}));
  const db::Folder gone = AddFolder("Gone", "custom");
  for (int i = 1; i <= 3; ++i) Save(i, "Work");
  Save(4, "Gone");
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(work_)).err);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(gone)).err);
  const std::string kept = RowByMsgID("m2@example.com");
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(db_->Exec("INSERT INTO email_notes (email_id, note) VALUES (?, 'call Ann')", {kept}));
  // A change of it still queued, taken from Work.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, provider_msgid, "
      "rfc_message_id, state, created_at, updated_at) SELECT 'flag-op', id, account_id, 'set_flag', 'k', "
      "'{\"flag\":\"seen\",\"value\":true}', 'Work', provider_message_id, message_id, 'pending', 0, 0 FROM "
      "emails WHERE id = ?",
      {kept}));

  // Another client moves Work's mail into a new folder and removes Work (a
  // rename that gives the mail new UIDs under a new UIDVALIDITY), removes
  // Gone with its mail, and makes Fresh.
  ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user_, "Projects"}));
  ASSERT_TRUE(server_->Doveadm({"move", "-u", user_, "Projects", "mailbox", "Work", "all"}));
  ASSERT_TRUE(server_->Doveadm({"mailbox", "delete", "-u", user_, "Work", "Gone"}));
  ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user_, "Fresh"}));

  EXPECT_TRUE(sync_->followServerFolders(Context(), provider_, account_, true));
  // Work's row is the new folder's, paired by the Message-IDs it holds.
  const db::Folder projects = Reload(work_);
  EXPECT_EQ(projects.RemoteName, "Projects");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE id = ?", {gone.ID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'm4@example.com'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ? AND remote_name = 'Fresh'", {account_.ID}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE id = 'flag-op' AND source_remote = 'Projects'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND folder_name = 'Projects'", {work_.ID}), 3);
  // Its next pass takes the new numbering, the rows and their notes stay.
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, projects).err);
  EXPECT_EQ(RowByMsgID("m2@example.com"), kept);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0", {work_.ID}), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = ?", {kept}), 1);
  auto state = provider_->FolderState(Context(), "Projects");
  ASSERT_TRUE(state);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND provider_message_id LIKE ?",
                  {work_.ID, state->Identity + ":%"}),
            3);

  // A second look changes nothing.
  EXPECT_FALSE(sync_->followServerFolders(Context(), provider_, account_, true));
}

}  // namespace
}  // namespace kestiva::services::sync::folders
