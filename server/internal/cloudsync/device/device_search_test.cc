// A device's search: nothing to search answers empty without error, hits
// found twice are listed once with the newest feed rows first, and raw
// provider errors become one sentence for the user.
#include <gtest/gtest.h>

#include "core/services/search/hub.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

// Each test starts with user "u1", one account and two folders: folders_[0] is INBOX and
// folders_[1] is Archive. The member functions pass account_ and us_ on, so SetUp must have filled
// them first.
class DeviceSearchTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    UserWithAccount("u1", "me@example.com", &us_, &account_);
    for (const char* name : {"INBOX", "Archive"}) {
      auto f = us_->db->Exec("INSERT INTO folders (account_id, remote_name) VALUES (?, ?)", {account_, name});
      ASSERT_OK(f);
      folders_.push_back(f->last_insert_id);
    }
  }
  // Stores one message whose Message-ID is built from the id, so "a" becomes "<a@x>". The
  // timestamp is the same for every row, so a test that checks order depends on the order of the
  // Put calls and not on mail dates.
  void Put(const std::string& id, int64_t folder, const std::string& provider_id) {
    ASSERT_OK(us_->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, "
                            "sender_email, subject, preview, timestamp, provider_message_id) VALUES (?, ?, ?, ?, ?, "
                            "'', 'ann@example.com', 'Hi', '', '2026-12-01T10:00:00Z', ?)",
                            {id, account_, folder, ++uid_, "<" + id + "@x>", provider_id}));
  }
  std::shared_ptr<userSync> us_;
  int64_t account_ = 0, uid_ = 0;
  std::vector<int64_t> folders_;
};

TEST_F(DeviceSearchTest, HitsBecomeFeedRowsOnceNewestFirst) {
  Put("a", folders_[0], "p-a");
  Put("b", folders_[1], "p-b");
  Put("c", folders_[0], "p-c");
  services::search::HubSearchHits hits;
  hits.anyFolder = {"p-a", "p-b"};
  // Of these, p-a repeats a hit from anyFolder, p-c is a new hit in its own folder, and p-missing
  // has no stored row and must vanish from the result.
  hits.byFolder[folders_[0]] = {"p-a", "p-c", "p-missing"};
  hits.byFolder[folders_[1]] = {"p-c"};  // not in that folder
  auto rows = services::search::HubSearchRows(*us_->db, account_, 10, hits);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.MessageID);
  // Six hits shrink to three rows. The message stored last comes first: c, then b, then a, and the
  // loop below confirms that Seq strictly falls, which also rules out duplicates.
  EXPECT_EQ(ids, (std::vector<std::string>{"<c@x>", "<b@x>", "<a@x>"}));
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i - 1].Seq, rows[i].Seq);
  // Three rows match, so a limit of 2 must cut the list.
  EXPECT_EQ(services::search::HubSearchRows(*us_->db, account_, 2, hits).size(), 2u);

  // An empty query and one of spaces only must both succeed with nothing found, even though the
  // account exists.
  for (const std::string q : {"", "   "}) {
    auto got = MailSearch(*engine_, Context(), "u1", "me@example.com", q, 50);
    ASSERT_OK(got);
    EXPECT_TRUE(got->Rows.empty());
    EXPECT_EQ(got->Matched, 0);
    EXPECT_TRUE(got->Errors.empty());
  }
  // Here the query is usable but the user has no account with this address; the answer is again
  // empty and not an error.
  auto other = MailSearch(*engine_, Context(), "u1", "you@example.com", "plans", 50);
  ASSERT_OK(other);
  EXPECT_TRUE(other->Rows.empty());
}

// The cases pin down the matching rules: upper-case input is recognised, the telling word may
// stand in the second error of the list, and a text without a known word falls through to the
// general sentence.
TEST(MailSearchErrorTextTest, OneSentenceForTheUser) {
  struct Case {
    std::vector<std::string> errs;
    std::string want;
  } cases[] = {
      {{"token refresh: INVALID_GRANT"}, "the sync server could not sign in to this mailbox"},
      {{"folder Sent: timeout", "HTTP 401"}, "the sync server could not sign in to this mailbox"},
      {{"gmail: status 429"}, "the mail provider is busy; try again in a minute"},
      {{"User-rate limit exceeded"}, "the mail provider is busy; try again in a minute"},
      {{"context deadline exceeded"}, "the sync server could not search this mailbox"},
  };
  // Prints the first error of the case on a mismatch, since the loop alone would not show which
  // entry failed.
  for (const auto& c : cases) EXPECT_EQ(mailSearchErrorText(c.errs), c.want) << c.errs[0];
}

}  // namespace
}  // namespace kestiva::server::cloudsync
