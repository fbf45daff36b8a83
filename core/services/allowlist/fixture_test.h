// A mail store on disk with one account (me@example.com), its Inbox and a
// Sent folder, and an AllowList over it; helpers to write Sent rows with
// recipient lists, to read decisions back and to capture the log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/db/senders/decisions.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/allowlist/allowlist.h"

namespace kestiva::services::allowlist::testing {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogWriter(nullptr); }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class AllowListTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
    al_.DB = db_;
  }

  db::Account Account(int64_t id = 0) {
    auto a = db::GetAccount(db(), id ? id : account_);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : db::Account{};
  }

  // A message row with the given recipients (a JSON list text, or none).
  void Row(const std::string& id, int64_t folder, const std::string& sender, const std::optional<std::string>& to_addrs,
           const std::optional<std::string>& tab = std::nullopt,
           const std::optional<std::string>& thread = std::nullopt, int64_t account = 0) {
    db::TestMsg m;
    m.id = id;
    m.folder = folder;
    m.sender = sender;
    m.split_inbox_id = tab;
    m.thread_id = thread;
    m.account = account;
    Insert(m);
    auto r = db().Exec(
        "UPDATE emails SET to_addrs = ?, folder_name = (SELECT remote_name FROM folders f WHERE f.id = folder_id) "
        "WHERE id = ?",
        {to_addrs, id});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // "decision/source", or "" without a row.
  std::string Pref(const std::string& sender, int64_t account = 0) {
    auto p = db::GetSenderPreference(db(), account ? account : account_, sender);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p || !*p) return "";
    return (*p)->Decision + "/" + (*p)->Source;
  }

  void SetPref(const std::string& sender, const std::string& decision, const std::string& source) {
    auto r = db().Exec(
        "INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at) "
        "VALUES (?, ?, ?, ?, '2024-01-01T00:00:00Z')",
        {account_, sender, decision, source});
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::string Tab(const std::string& id) { return Col(id, "split_inbox_id"); }

  AllowList al_;
  int64_t sent_ = 0;
};

}  // namespace kestiva::services::allowlist::testing
