// A mail database in a temporary directory on a fake clock, with two
// accounts, for the operations store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {

// A value-returning helper reports a failure with EXPECT and hands back 0, "" or -1, since ASSERT
// only compiles in void functions.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
    // The last argument 0 keeps a key that the environment already holds, so the value here is
    // only a fallback.
    OpenOptions opts;
    opts.clock = &clock_;
    auto opened = OpenMailDatabase(dir_.path(), opts);
    ASSERT_OK(opened);
    db_ = *opened;
    NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    group_ = g->ID;
    a1_ = AddAccount("me@example.com");
    a2_ = AddAccount("work@example.com");
  }
  void TearDown() override {
    // TearDown runs even after an ASSERT has ended SetUp early, when db_ may still be null.
    if (db_) (void)db_->Close();
  }

  Database& db() { return *db_; }

  int64_t AddAccount(const std::string& email) {
    NewAccount a;
    a.GroupID = group_;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto r = CreateAccount(db(), a);
    EXPECT_OK(r);
    // On failure the id is 0, which Enqueue would read as "use a1_".
    return r ? r->ID : 0;
  }

  int64_t AddFolder(int64_t account, const std::string& name, const std::optional<std::string>& type) {
    auto r =
        db().Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)", {account, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }

  void AddEmail(const std::string& id, int64_t account, int64_t folder, int64_t uid, const std::string& message_id,
                bool deleted = false) {
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, is_deleted) VALUES (?, ?, ?, ?, ?, '', 'a@example.com', 's', '', '2024-01-01T00:00:00Z', ?)",
        {id, account, folder, uid, message_id, deleted});
    ASSERT_TRUE(r) << id << ": " << r.error().Message();
  }

  // Enqueues one operation and returns its id.
  std::string Enqueue(const std::string& email_id, const std::string& kind, const std::string& payload,
                      int64_t account = 0, const std::string& rfc = "", const std::string& provider_msgid = "") {
    Operation op;
    op.EmailID = email_id;
    // Account 0 stands for the first account, so a test names an account only when it needs the
    // other one.
    op.AccountID = account ? account : a1_;
    op.Kind = kind;
    op.Payload = payload;
    op.RFCMessageID = rfc;
    op.ProviderMsgID = provider_msgid;
    auto r = AppendOperation(db(), op);
    EXPECT_OK(r);
    return r ? r->ID : "";
  }

  // Sets raw columns of a row (state, last_error, ...) the way a past
  // settle or another device would have left them.
  void SetRow(const std::string& id, const std::string& assignments, Args args = {}) {
    // The id goes in last because its placeholder follows those in the assignments: "state = ?"
    // with one argument binds that argument first and the id second.
    args.push_back(id);
    auto r = db().Exec("UPDATE operations SET " + assignments + " WHERE id = ?", args);
    ASSERT_OK(r);
  }

  int64_t Count(const std::string& sql, const Args& args = {}) {
    Row r = db().QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    // A failed query gives -1, which no COUNT can equal, so a comparison with an expected count
    // fails too.
    return r.ok() ? r.Int64(0) : -1;
  }

  std::string Field(const std::string& id, const std::string& column) {
    // The column name is spliced into the text because a placeholder can stand for a value but not
    // for an identifier.
    Row r = db().QueryRow("SELECT " + column + " FROM operations WHERE id = ?", {id});
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.Text(0);
  }

  int64_t NowMs() { return UnixMillis(clock_.Now()); }

  // Members are destroyed in reverse order, so the fixture lets go of db_ before the directory and
  // the clock it was opened with. Keep db_ declared after both.
  FakeClock clock_;
  TestDir dir_;
  std::shared_ptr<Database> db_;
  int64_t group_ = 0;
  int64_t a1_ = 0;
  int64_t a2_ = 0;
};

}  // namespace kestiva::db
