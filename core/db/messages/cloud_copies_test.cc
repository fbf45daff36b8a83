#include "core/db/messages/cloud_copies.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class CloudCopiesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
  }
  Result<int64_t> Remove(const std::string& id, const std::string& heir, TimePoint at) {
    int64_t n = 0;
    Error err = db().WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      auto got = RemoveMirroredCopyTx(tx, id, heir, at);
      if (!got) return got.error();
      n = *got;
      return {};
    });
    if (err) return Fail(err);
    return n;
  }
  // What the user set on a message, as "snooze / set aside / note".
  std::string State(const std::string& id) {
    Row r = db().QueryRow(
        "SELECT COALESCE((SELECT snooze_until || ' ' || condition || ' ' || kind || ' ' || COALESCE(fired_at, '-') "
        "FROM email_snooze WHERE email_id = ?1), '') || ' / ' || COALESCE((SELECT set_aside_at FROM email_set_aside "
        "WHERE email_id = ?1), '') || ' / ' || COALESCE((SELECT note FROM email_notes WHERE email_id = ?1), '')",
        {id});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
  void SetState(const std::string& id, const std::string& note) {
    ASSERT_OK(db().Exec("INSERT INTO email_snooze (email_id, snooze_until, condition, created_at, fired_at, kind) "
                        "VALUES (?, '2027-01-02T09:00:00Z', 'if_no_reply', '2026-12-01T10:00:00Z', NULL, 'snooze')",
                        {id}));
    ASSERT_OK(db().Exec("INSERT INTO email_set_aside (email_id, set_aside_at) VALUES (?, '2026-12-02T08:00:00Z')",
                        {id}));
    ASSERT_OK(db().Exec("INSERT INTO email_notes (email_id, note) VALUES (?, ?)", {id, note}));
  }
  int64_t archive_ = 0;
  const TimePoint t0_ = FromUnixMillis(1798761600000);  // 2027-01-01
};

// A column added to one of these tables later is kept too, or this fails.
TEST_F(CloudCopiesTest, TheKeptTablesListEveryColumnOfTheirs) {
  for (const auto& t : KeptStateTables()) {
    SCOPED_TRACE(t.table);
    std::set<std::string> have;
    auto rows = db().Query(std::string("PRAGMA table_info(") + t.table + ")");
    ASSERT_OK(rows);
    while (rows->Next()) {
      if (rows->Text(1) != "email_id") have.insert(rows->Text(1));
    }
    EXPECT_EQ(have, std::set<std::string>(t.columns.begin(), t.columns.end()));
  }
}

// The only copy goes: its state waits, and the message's next copy takes it
// once, keeping what it holds itself. Beside another copy, that copy takes
// it at once and nothing waits. The removed ids lead to the copy that
// stands for the message.
TEST_F(CloudCopiesTest, WhatAnOnlyCopyHeldGoesOnTheMessagesNextCopyOnce) {
  Insert({.id = "old", .message_id = "<m@x>"});
  SetState("old", "call back");
  const std::string held = State("old");
  ASSERT_EQ(held, "2027-01-02T09:00:00Z if_no_reply snooze - / 2026-12-02T08:00:00Z / call back");
  auto gone = Remove("old", "", t0_);
  ASSERT_OK(gone);
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_snooze"), 0) << "it went with its row";
  auto nowhere = CopyStandingFor(db(), "old");
  ASSERT_OK(nowhere);
  EXPECT_FALSE(nowhere->has_value()) << "the message has no copy here now";

  Insert({.id = "new", .folder = archive_, .message_id = "<m@x>"});
  ASSERT_OK(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('new', 'its own')"));
  auto took = TakeKeptState(db(), account_, "<m@x>", "new");
  ASSERT_OK(took);
  EXPECT_TRUE(*took);
  EXPECT_EQ(State("new"), "2027-01-02T09:00:00Z if_no_reply snooze - / 2026-12-02T08:00:00Z / its own");
  auto again = TakeKeptState(db(), account_, "<m@x>", "new");
  ASSERT_OK(again);
  EXPECT_FALSE(*again) << "taken once";
  auto standing = CopyStandingFor(db(), "old");
  ASSERT_OK(standing);
  EXPECT_EQ(standing->value_or(""), "new");

  // With another copy there, the state passes to it as the row goes.
  Insert({.id = "inbox-copy", .message_id = "<n@x>"});
  Insert({.id = "archive-copy", .folder = archive_, .message_id = "<n@x>"});
  SetState("inbox-copy", "call back");
  ASSERT_OK(Remove("inbox-copy", "", t0_));
  EXPECT_EQ(State("archive-copy"), held);
  Insert({.id = "later-copy", .message_id = "<n@x>"});
  auto nothing = TakeKeptState(db(), account_, "<n@x>", "later-copy");
  ASSERT_OK(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(CopyStandingFor(db(), "inbox-copy")->value_or(""), "archive-copy");
  EXPECT_FALSE(CopyStandingFor(db(), "never-removed")->has_value());
}

// A removal is remembered for 30 days. When it goes with state that no copy
// took, the clocks applied for that state go too: they stood for it, and
// would keep out a record that brings it again. Other clocks stay.
TEST_F(CloudCopiesTest, AnExpiredRemovalTakesTheClocksOfTheStateItKept) {
  Insert({.id = "kept", .message_id = "<k@x>"});
  SetState("kept", "call back");
  Insert({.id = "plain", .message_id = "<p@x>"});
  auto clock = [&](const std::string& ns, const std::string& key) {
    ASSERT_OK(db().Exec("INSERT INTO metasync_applied_hlc (namespace, logical_key, hlc) VALUES (?, ?, '1-0-dev')",
                        {ns, key}));
  };
  clock("email_snooze", "me@example.com|<k@x>");
  clock("email_notes", "me@example.com|<k@x>");
  clock("email_read", "me@example.com|<k@x>");
  clock("email_snooze", "me@example.com|<p@x>");
  ASSERT_OK(Remove("kept", "", t0_));
  ASSERT_OK(Remove("plain", "", t0_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM metasync_applied_hlc"), 4) << "within the window nothing changes";

  Insert({.id = "later", .message_id = "<l@x>"});
  ASSERT_OK(Remove("later", "", t0_ + std::chrono::hours(24 * 31)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM removed_copies"), 1);
  auto rows = db().Query("SELECT namespace || ' ' || logical_key FROM metasync_applied_hlc ORDER BY 1");
  ASSERT_OK(rows);
  std::vector<std::string> left;
  while (rows->Next()) left.push_back(rows->Text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"email_read me@example.com|<k@x>", "email_snooze me@example.com|<p@x>"}));
  Insert({.id = "back", .message_id = "<k@x>"});
  auto took = TakeKeptState(db(), account_, "<k@x>", "back");
  ASSERT_OK(took);
  EXPECT_FALSE(*took);
}

// A change queued on a copy the mirror then replaced goes on with the copy
// that stands for the message, a flag on its way put on the copy: the
// account's pending changes at once, one in flight by its worker. A change whose row stands, was deleted for good,
// or has no copy standing for it yet names the row it named.
TEST_F(CloudCopiesTest, AChangeOfAReplacedCopyFollowsTheCopyThatStandsForItsMessage) {
  auto queue = [&](const std::string& op, const std::string& email, const char* state) {
    ASSERT_OK(db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, source_remote, "
                        "provider_msgid, rfc_message_id, state, created_at, updated_at) VALUES (?, ?, ?, 'set_flag', "
                        "'set_flag:flagged', '{\"flag\":\"flagged\",\"value\":true}', 'INBOX', '', '', ?, 0, 0)",
                        {op, email, account_, std::string(state)}));
  };
  auto names = [&](const std::string& op) {
    Row r = db().QueryRow("SELECT email_id FROM operations WHERE id = ?", {op});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  };
  Insert({.id = "replaced", .message_id = "<r@x>"});
  Insert({.id = "also-replaced", .message_id = "<a@x>"});
  Insert({.id = "alone", .message_id = "<o@x>"});
  Insert({.id = "stands", .message_id = "<s@x>"});
  queue("pending", "replaced", "pending");
  queue("inflight", "also-replaced", "inflight");
  queue("failed", "replaced", "failed");
  queue("no-copy-yet", "alone", "pending");
  queue("row-stands", "stands", "pending");
  queue("deleted-for-good", "never-mirrored", "pending");
  ASSERT_OK(Remove("replaced", "", t0_));
  ASSERT_OK(Remove("also-replaced", "", t0_));
  ASSERT_OK(Remove("alone", "", t0_));
  Insert({.id = "replacement", .folder = archive_, .message_id = "<r@x>"});
  Insert({.id = "also-replacement", .message_id = "<a@x>"});

  auto moved = FollowStandingCopies(db(), account_);
  ASSERT_OK(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(names("pending"), "replacement");
  EXPECT_EQ(Col("replacement", "is_important"), "1") << "the flag on its way holds on the copy";
  EXPECT_EQ(Col("replacement", "is_read"), "0");
  EXPECT_EQ(names("inflight"), "also-replaced") << "its worker holds it";
  EXPECT_EQ(names("failed"), "replaced");
  EXPECT_EQ(names("no-copy-yet"), "alone");
  EXPECT_EQ(names("row-stands"), "stands");
  EXPECT_EQ(names("deleted-for-good"), "never-mirrored");

  auto claimed = FollowStandingCopy(db(), "inflight", "also-replaced");
  ASSERT_OK(claimed);
  EXPECT_EQ(claimed->value_or(""), "also-replacement");
  EXPECT_EQ(names("inflight"), "also-replacement");
  for (const auto& [op, email] : std::vector<std::pair<std::string, std::string>>{
           {"no-copy-yet", "alone"}, {"row-stands", "stands"}, {"deleted-for-good", "never-mirrored"}}) {
    auto same = FollowStandingCopy(db(), op, email);
    ASSERT_OK(same);
    EXPECT_FALSE(same->has_value()) << op;
    EXPECT_EQ(names(op), email);
  }
}

}  // namespace
}  // namespace kestiva::db
