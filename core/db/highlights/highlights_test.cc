#include "core/db/highlights/highlights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

HighlightItem Pick(const std::string& key, const std::string& email, const std::string& mail_at = "",
                   const std::string& why = "") {
  HighlightItem it;
  it.ThreadKey = key;
  it.EmailID = email;
  it.Sender = "Ann";
  it.Subject = "Invoice";
  it.Why = why;
  it.MailAt = mail_at;
  return it;
}

class HighlightsTest : public MailStoreTest {
 protected:
  // The group's row of a thread as "state email reopened?" ("none" when absent).
  std::string RowOf(const std::string& key) {
    Row r = db().QueryRow(
        "SELECT state, email_id, reopened_at <> '' FROM highlight_items WHERE group_id = ? AND thread_key = ?",
        {group_, key});
    if (!r.ok()) return "none";
    return r.Text(0) + " " + r.Text(1) + (r.Int64(2) ? " reopened" : "");
  }
  int64_t IDOf(const std::string& key) {
    Row r = db().QueryRow("SELECT id FROM highlight_items WHERE group_id = ? AND thread_key = ?", {group_, key});
    return r.ok() ? r.Int64(0) : 0;
  }
  void Close(const std::string& key, const std::string& state, const std::string& at) {
    ASSERT_OK(SetHighlightStateAt(db(), group_, IDOf(key), state, at));
  }
};

TEST_F(HighlightsTest, TimesAreReadInEveryStoredForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case kCases[] = {
      {"2024-03-01T10:00:00Z", true},          {"2024-03-01T10:00:00.250+01:00", true},
      {" 2024-03-01T10:00:00 ", true},         {"2024-03-01 10:00:00", true},
      {"", false},                             {"yesterday", false},
      {"2024-03-01", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(parseHighlightTime(c.text).has_value(), c.ok) << c.text;
  EXPECT_TRUE(HighlightMailAfter("2024-03-01 10:00:01", "2024-03-01T10:00:00Z"));
  EXPECT_FALSE(HighlightMailAfter("2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"));
  EXPECT_FALSE(HighlightMailAfter("", "2024-03-01T10:00:00Z"));
}

// A closed thread stays closed for the same message or an older one; a
// newer, different message reopens it. A message closed under another key
// is not stored again, one open under another key moves its row.
TEST_F(HighlightsTest, PicksRespectDecisionsAndMoveRows) {
  ASSERT_OK(UpsertHighlights(db(), group_, {Pick("t1", "e1"), Pick("t2", "e2"), Pick("  ", "e9"), Pick("t3", "e3")}));
  Close("t1", kHighlightDismissed, "2024-03-01T10:00:00Z");
  Close("t2", kHighlightDone, "2024-03-01T10:00:00Z");

  ASSERT_OK(UpsertHighlights(db(), group_,
                             {Pick("t1", "e1", "2024-05-01T00:00:00Z"),   // same message: stays dismissed
                              Pick("t2", "e4", "2024-02-01T00:00:00Z"),   // older than the decision
                              Pick("t5", "e2", "2024-05-01T00:00:00Z"),   // e2 closed under t2
                              Pick("t6", "e3", "", "moved")}));           // e3 open under t3
  EXPECT_EQ(RowOf("t1"), "dismissed e1");
  EXPECT_EQ(RowOf("t2"), "done e2");
  EXPECT_EQ(RowOf("t5"), "none");
  EXPECT_EQ(RowOf("t3"), "none");
  EXPECT_EQ(RowOf("t6"), "open e3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM highlight_items WHERE group_id = ?", {group_}), 3);

  ASSERT_OK(UpsertHighlights(db(), group_, {Pick("t2", "e4", "2024-03-01T10:00:01Z")}));
  EXPECT_EQ(RowOf("t2"), "open e4 reopened");

  auto open = ListOpenHighlights(db(), group_, 0);
  ASSERT_OK(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].ThreadKey, "t6");  // newest id first: the moved row kept t3's id, above t2's
  EXPECT_EQ((*open)[0].Why, "moved");
  EXPECT_EQ((*open)[0].GroupID, group_);
}

TEST_F(HighlightsTest, ClosedIndexHidesClosedMessagesAndOlderMailOfClosedThreads) {
  ASSERT_OK(UpsertHighlights(db(), group_, {Pick("t1", "e1"), Pick("t2", "e2")}));
  Close("t1", kHighlightDone, "2024-03-01T10:00:00Z");
  Error err;
  HighlightClosedIndex idx = ClosedHighlightIndex(db(), group_, &err);
  ASSERT_OK(err);
  struct Case {
    const char* key;
    const char* email;
    const char* mail_at;
    bool hidden;
  };
  const Case kCases[] = {
      {"other", "e1", "2030-01-01T00:00:00Z", true},  // the closed message, under any key
      {"t1", "e7", "2024-02-01T00:00:00Z", true},
      {"t1", "e7", "", true},
      {" t1 ", "e7", "2024-03-02T00:00:00Z", false},
      {"t2", "e2", "", false},  // open rows hide nothing
  };
  for (const Case& c : kCases) EXPECT_EQ(idx.Hides(c.key, c.email, c.mail_at), c.hidden) << c.key << " " << c.email;
  auto ids = ClosedHighlightEmailIDs(db(), group_);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::set<std::string>{"e1"});
}

// Decisions from another device: a placeholder for an unknown thread, the
// later of two decision times, a decision older than the mail that reopened
// the thread ignored, and a repeated decision reported once.
TEST_F(HighlightsTest, DecisionsFromElsewhere) {
  Insert({.id = "m-new", .timestamp = "2024-03-05T08:00:00Z"});
  ASSERT_OK(UpsertHighlights(db(), group_, {Pick("t1", "e1")}));
  Close("t1", kHighlightDone, "2024-03-01T10:00:00Z");
  // Newer mail reopens t1 now (reopened_at = now, long after the mail).
  ASSERT_OK(UpsertHighlights(db(), group_, {Pick("t1", "m-new", "2024-03-05T08:00:00Z")}));
  ASSERT_EQ(RowOf("t1"), "open m-new reopened");

  auto older = SetHighlightStateByThread(db(), group_, "t1", kHighlightDone, "2024-03-04T00:00:00Z");
  ASSERT_OK(older.err);
  EXPECT_FALSE(older.changed);
  EXPECT_EQ(RowOf("t1"), "open m-new reopened");
  // After the mail arrived but before the local reopen: it closes.
  auto newer = SetHighlightStateByThread(db(), group_, "t1", kHighlightDone, "2024-03-06T00:00:00Z");
  ASSERT_OK(newer.err);
  EXPECT_TRUE(newer.changed);
  EXPECT_EQ(RowOf("t1"), "done m-new reopened");
  // An earlier decision on a closed row keeps the later time.
  auto earlier = SetHighlightStateByThread(db(), group_, "t1", kHighlightDismissed, "2024-03-05T12:00:00Z");
  ASSERT_OK(earlier.err);
  EXPECT_TRUE(earlier.changed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM highlight_items WHERE thread_key = 't1' AND updated_at = "
                  "'2024-03-06T00:00:00Z' AND state = 'dismissed'"),
            1);
  auto again = SetHighlightStateByThread(db(), group_, "t1", kHighlightDismissed, "2024-03-06T00:00:00Z");
  ASSERT_OK(again.err);
  EXPECT_FALSE(again.changed);

  for (const char* bad : {"open", "", "later"}) {
    EXPECT_FALSE(SetHighlightStateByThread(db(), group_, "t9", bad, "").changed) << bad;
  }
  auto placeholder = SetHighlightStateByThread(db(), group_, "t9", kHighlightDone, "2024-03-01T00:00:00Z");
  ASSERT_OK(placeholder.err);
  EXPECT_TRUE(placeholder.changed);
  EXPECT_EQ(RowOf("t9"), "done ");
  EXPECT_TRUE(ClosedHighlightIndex(db(), group_).Hides("t9", "e5", "2024-02-01T00:00:00Z"));

  auto withdrawn = ReopenHighlightByThreadIf(db(), group_, "t9", kHighlightDone);
  ASSERT_OK(withdrawn.err);
  EXPECT_TRUE(withdrawn.changed);
  EXPECT_EQ(RowOf("t9"), "none");
  auto reopened = ReopenHighlightByThreadIf(db(), group_, "t1", kHighlightDismissed);
  ASSERT_OK(reopened.err);
  EXPECT_TRUE(reopened.changed);
  EXPECT_EQ(RowOf("t1"), "open m-new reopened");
  EXPECT_FALSE(ReopenHighlightByThreadIf(db(), group_, "t1", kHighlightDismissed).changed);
}

TEST_F(HighlightsTest, LookupsAndLimits) {
  std::vector<HighlightItem> many;
  for (int i = 0; i < 60; ++i) many.push_back(Pick("t" + std::to_string(i), "e" + std::to_string(i)));
  ASSERT_OK(UpsertHighlights(db(), group_, many));
  for (int limit : {0, 500}) {
    auto open = ListOpenHighlights(db(), group_, limit);
    ASSERT_OK(open);
    EXPECT_EQ(open->size(), 50u) << limit;
  }
  NewAccountGroup work;
  work.Name = "Work";
  auto other = CreateAccountGroup(db(), work);
  ASSERT_OK(other);
  ASSERT_OK(UpsertHighlights(db(), other->ID, {Pick("w1", "x1")}));
  auto found = OpenHighlightByEmail(db(), " x1 ");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->GroupID, other->ID);
  auto by_id = HighlightByID(db(), group_, (*found)->ID);  // the other group's row
  ASSERT_OK(by_id);
  EXPECT_FALSE(by_id->has_value());
  ASSERT_OK(SetHighlightState(db(), other->ID, (*found)->ID, kHighlightDone));
  auto gone = OpenHighlightByEmail(db(), "x1");
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
  ASSERT_OK(UpsertHighlights(db(), group_, {}));
}

}  // namespace
}  // namespace kestiva::db
