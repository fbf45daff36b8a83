// The folder passes against a real Dovecot, with doveadm as the other
// client: what it saves, flags, moves and expunges reaches the store, and a
// UIDVALIDITY change resets the folder without losing queued work.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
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
    auto d = Dovecot::Start({{"u1", "secret"}, {"u2", "secret"}, {"u3", "secret"}, {"u4", "secret"}});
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

TEST_F(FoldersDovecotTest, UIDValidityChangeResetsTheFolderButKeepsQueuedRows) {
  Open("u4");
  for (int i = 1; i <= 3; ++i) Save(i);
  ASSERT_OK(sync_->syncFolder(Context(), provider_, account_, Reload(inbox_)).err);
  std::string queued = RowByMsgID("m2@example.com");
  ASSERT_NE(queued, "");
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, created_at, updated_at) "
      "VALUES ('op1', ?, ?, 'set_flag', 'k', '{\"flag\":\"seen\",\"value\":true}', 'pending', 0, 0)",
      {queued, account_.ID}));
  int64_t tombstones_before = Count("SELECT COUNT(*) FROM email_feed_tombstones");

  int64_t new_validity = *inbox_.UIDValidity + 100;
  ASSERT_TRUE(
      server_->Doveadm({"mailbox", "update", "-u", user_, "--uid-validity", std::to_string(new_validity), "INBOX"}));
  // The provider caches the mailbox; a fresh connection sees the change.
  Ignore(provider_->Close());
  ASSERT_FALSE(provider_->Connect(Context()));

  FolderOutcome r = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(r.err);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(emitter_.Count("sync:folder_reset"), 1);
  db::Folder after = Reload(inbox_);
  EXPECT_EQ(after.LastUID, 0);
  EXPECT_EQ(after.UIDValidity, new_validity);
  EXPECT_EQ(after.SeedWindowDays, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {inbox_.ID}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = ?", {queued}), 1) << "the row with a queued change stays";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_feed_tombstones") - tombstones_before, 2)
      << "the deleted rows leave tombstones, the kept one does not";

  // The next pass starts again from UID 1 under the new validity.
  FolderOutcome next = sync_->syncFolder(Context(), provider_, account_, Reload(inbox_));
  ASSERT_OK(next.err);
  EXPECT_EQ(Reload(inbox_).LastUID, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND provider_message_id LIKE ?",
                  {inbox_.ID, std::to_string(new_validity) + ":%"}),
            3);
}

}  // namespace
}  // namespace kestiva::services::sync::folders
