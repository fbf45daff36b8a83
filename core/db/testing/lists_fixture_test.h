// Message rows for the list and head tests, written with plain SQL so that
// every test states the columns it cares about, and the side rows the views
// read (snoozes, done marks, notes, bundle rules, sender profiles).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {

struct Msg {
  std::string id;
  int64_t account = 0;  // 0: the fixture's first account
  int64_t folder = 0;   // 0: that account's inbox
  int64_t uid = 0;      // 0: a fresh one
  std::optional<std::string> message_id{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> tab = std::string("imbox");
  std::string sender = "ann@example.com";
  std::string sender_name = "Ann";
  std::string subject = "Hello";
  std::string ts = "2024-01-01T00:00:00Z";
  bool read = false;
  bool deleted = false;
  bool attach = false;
};

class ListsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    for (const char* t : {"sent", "archive", "all_mail", "trash", "spam", "drafts", "blocked"}) {
      folders_[t] = AddFolder(account_, t, std::string(t));
    }
  }

  int64_t F(const std::string& type) { return folders_.at(type); }

  // Through an open transaction when one is given (bulk fixtures).
  void Put(const Msg& m, Tx* tx = nullptr) {
    static const std::string kSQL =
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
        "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_deleted, is_read, has_attachment) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?)";
    Args args = {m.id,        m.account ? m.account : account_, m.folder ? m.folder : inbox_,
                 m.uid ? m.uid : ++next_uid_, m.message_id, m.sender_name, m.sender, m.subject, m.ts, m.ts,
                 m.thread_id, m.tab, m.deleted, m.read, m.attach};
    auto r = tx ? tx->Exec(kSQL, args) : db().Exec(kSQL, args);
    ASSERT_TRUE(r) << m.id << ": " << r.error().Message();
  }

  // A fired snooze moves the message's sort time to its wake time, as the
  // snooze code does.
  void Snooze(const std::string& id, const std::string& until, const std::string& kind = "snooze",
              const std::optional<std::string>& fired_at = std::nullopt, Tx* tx = nullptr) {
    Exec(tx, "INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) VALUES (?, ?, ?, ?, ?)",
         {id, until, "2023-12-01T00:00:00Z", kind, fired_at});
    if (fired_at) Exec(tx, "UPDATE emails SET effective_ts = ? WHERE id = ?", {until, id});
  }
  void Done(const std::string& id, Tx* tx = nullptr) {
    Exec(tx, "INSERT INTO email_marks_done (email_id, done_at) VALUES (?, '2024-01-01T00:00:00Z')", {id});
  }
  void Rule(int64_t account, const std::string& sender, const std::string& mode, Tx* tx = nullptr) {
    Exec(tx, "INSERT INTO bundle_rules (account_id, sender_email, mode) VALUES (?, ?, ?)", {account, sender, mode});
  }
  void Profile(const std::string& email, const std::string& name, const std::string& overrides = "{}") {
    Exec(nullptr,
         "INSERT INTO sender_profiles (group_id, email, name, user_overrides) VALUES (?, ?, ?, ?)",
         {group_, email, name, overrides});
  }
  void Exec(Tx* tx, const std::string& sql, const Args& args) {
    auto r = tx ? tx->Exec(sql, args) : db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  static std::vector<std::string> Ids(const std::vector<Email>& list) {
    std::vector<std::string> out;
    for (const Email& e : list) out.push_back(e.ID);
    return out;
  }

  std::map<std::string, int64_t> folders_;
};

}  // namespace kestiva::db
