// A real message store for search tests: the fixture's group, account and
// inbox, and messages written with every column that search reads (body,
// recipients, labels, flags, list headers), so that compiled queries run
// against the real full-text index and its triggers.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/db/views/fts.h"

namespace kestiva::services::searchlang {

struct SearchMsg {
  std::string id;
  std::string sender = "ann@example.com";
  std::string sender_name = "";
  std::string subject = "Hello";
  std::string body = "";
  std::string to = "[]";  // JSON array text
  std::string cc = "[]";
  std::string labels = "[]";
  std::string timestamp = "2024-01-01T00:00:00Z";
  bool read = false;
  bool important = false;
  bool attachment = false;
  std::optional<std::string> list_unsubscribe{};
  std::optional<std::string> precedence{};
  int64_t folder = 0;   // 0: the inbox
  int64_t account = 0;  // 0: the fixture's account
  std::string folder_name = "INBOX";
  std::optional<std::string> thread_id{};
  std::optional<std::string> message_id{};
  std::optional<std::string> provider_message_id{};
};

class SearchStoreTest : public db::MailStoreTest {
 protected:
  void Put(const SearchMsg& m) {
    auto r = db().Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, timestamp, "
        "to_addrs, cc_addrs, labels, is_read, is_important, has_attachment, list_unsubscribe, precedence, "
        "folder_name, thread_id, message_id, provider_message_id, is_deleted) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {m.id,
         m.account ? m.account : account_,
         m.folder ? m.folder : inbox_,
         ++next_uid_,
         m.sender_name,
         m.sender,
         m.subject,
         m.body.substr(0, std::min<size_t>(m.body.size(), 40)),
         m.timestamp,
         m.to,
         m.cc,
         m.labels,
         m.read,
         m.important,
         m.attachment,
         m.list_unsubscribe,
         m.precedence,
         m.folder_name,
         m.thread_id,
         m.message_id,
         m.provider_message_id});
    ASSERT_TRUE(r) << m.id << ": " << r.error().Message();
    if (m.body.empty()) return;
    auto b = db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')", {m.id, m.body});
    ASSERT_TRUE(b) << m.id << ": " << b.error().Message();
  }

  // The ids a search request returns, sorted.
  std::set<std::string> Hits(db::FTSQuery q) {
    q.Limit = 500;
    auto r = db::RunFTSSearch(db(), q);
    EXPECT_OK(r);
    std::set<std::string> out;
    if (r) {
      for (const auto& h : *r) out.insert(h.Email.ID);
    }
    return out;
  }
};

}  // namespace kestiva::services::searchlang
