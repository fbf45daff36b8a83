// Store tests that need messages: one account group with accounts and
// folders, and message rows written with plain SQL so that each test states
// exactly the columns it cares about.
#pragma once

#include <optional>
#include <string>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::db {

struct TestMsg {
  std::string id;
  int64_t account = 0;  // 0: the fixture's first account
  int64_t folder = 0;   // 0: the fixture's inbox
  int64_t uid = 0;      // 0: a fresh one
  std::optional<std::string> message_id{};
  std::optional<std::string> in_reply_to{};
  std::optional<std::string> references{};  // JSON array text
  std::optional<std::string> thread_id{};
  std::optional<std::string> gmail_thread_id{};
  std::optional<std::string> provider_message_id{};
  std::optional<std::string> split_inbox_id{};
  std::string subject = "Hello";
  std::string sender = "ann@example.com";
  std::string timestamp = "2024-01-01T00:00:00Z";
  bool deleted = false;
  bool read = false;
};

class MailStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = CreateAccountGroup(db(), ng);
    ASSERT_OK(g);
    group_ = g->ID;
    account_ = AddAccount("me@example.com");
    inbox_ = AddFolder(account_, "INBOX", "inbox");
  }

  int64_t AddAccount(const std::string& email, int64_t group = 0) {
    NewAccount a;
    a.GroupID = group ? group : group_;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto r = CreateAccount(db(), a);
    EXPECT_OK(r);
    return r ? r->ID : 0;
  }

  int64_t AddFolder(int64_t account, const std::string& name, const std::optional<std::string>& type) {
    auto r = db().Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                       {account, name, type});
    EXPECT_OK(r);
    return r ? r->last_insert_id : 0;
  }

  void Insert(const TestMsg& m) {
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp, in_reply_to, email_references, thread_id, gmail_thread_id, provider_message_id, "
        "split_inbox_id, is_deleted, is_read) VALUES (?, ?, ?, ?, ?, '', ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {m.id, m.account ? m.account : account_, m.folder ? m.folder : inbox_, m.uid ? m.uid : ++next_uid_,
         m.message_id, m.sender, m.subject, m.timestamp, m.in_reply_to, m.references, m.thread_id, m.gmail_thread_id,
         m.provider_message_id, m.split_inbox_id, m.deleted, m.read});
    ASSERT_TRUE(r) << m.id << ": " << r.error().Message();
  }

  // A column of one message row as text ("<null>" for NULL).
  std::string Col(const std::string& id, const std::string& column) {
    // The column name comes from the test's own literals.
    Row r = db().QueryRow("SELECT " + column + " FROM emails WHERE id = ?", {id});
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }
  std::string Thread(const std::string& id) { return Col(id, "thread_id"); }

  int64_t group_ = 0;
  int64_t account_ = 0;
  int64_t inbox_ = 0;
  int64_t next_uid_ = 1000;
};

}  // namespace kestiva::db
