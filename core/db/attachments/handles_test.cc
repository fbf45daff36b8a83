/*
 * Runs the handle index and the body reads against the mail fixture's database. Messages and
 * bodies are inserted first, then the functions are called and their order, counts and filters
 * compared with exact lists. The first test is one long sequence in which later expectations
 * depend on the scans recorded before them. Most calls pass limit 0, which is out of range and so
 * selects each function's default.
 */
#include "core/db/attachments/handles.h"

#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Adds raw SQL and body rows to the fixture, for states that the functions under test do not write
// themselves.
class HandlesTest : public MailStoreTest {
 protected:
  // A failed ASSERT here leaves only this helper, and the calling test runs on.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The default html is an empty string; pass std::nullopt to store NULL, which the reads must
  // treat alike.
  void Body(const std::string& id, const std::string& content, const std::string& md = "",
            const std::optional<std::string>& html = std::string()) {
    Exec("INSERT INTO email_bodies (email_id, content, content_md, content_html) VALUES (?, ?, ?, ?)",
         {id, content, md, html});
  }
};

using Strings = std::vector<std::string>;

TEST_F(HandlesTest, ScansReplaceTheHandleSetAndDriveTheSweep) {
  Insert({.id = "m1", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "m2", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "dead", .timestamp = "2024-01-03T00:00:00Z", .deleted = true});
  Body("m1", "see PROJ-1");
  Body("m2", "", "derived text");
  Body("dead", "PROJ-1 too");

  // An Error is true when it holds a failure, so ASSERT_FALSE means success. The blank id succeeds
  // yet leaves no scan row.
  ASSERT_FALSE(PutEmailHandles(db(), "   ", 1, {{"", "jira", "X-1", ""}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_handle_scans"), 0);
  auto unscanned = UnscannedEmailsWithBodies(db(), 1, 0);
  ASSERT_TRUE(unscanned);
  EXPECT_EQ(unscanned->size(), 3u);
  EXPECT_EQ(unscanned->at("m2"), "derived text");

  // Four entries leave two rows: the one without a kind is dropped, the second PROJ-1 replaces the
  // first and its URL u1, and the id 'ignored' gives way to the trimmed m1.
  ASSERT_FALSE(PutEmailHandles(db(), " m1 ", 1,
                               {{"ignored", "jira", "PROJ-1", "u1"},
                                {"", "", "no-kind", ""},
                                {"", "jira", "PROJ-1", "u2"},
                                {"", "github_pr", "org/repo#4", ""}}));
  ASSERT_FALSE(PutEmailHandles(db(), "dead", 1, {{"", "jira", "PROJ-1", ""}}));
  // No handles, but the scan is recorded, so m2 must leave the unscanned set as well.
  ASSERT_FALSE(PutEmailHandles(db(), "m2", 1, {}));
  auto hs = EmailHandles(db(), "m1");
  ASSERT_TRUE(hs);
  // Sorted by kind, so github_pr precedes jira although it was given last.
  EXPECT_EQ(*hs, (std::vector<EmailHandle>{{"m1", "github_pr", "org/repo#4", ""}, {"m1", "jira", "PROJ-1", "u2"}}));
  unscanned = UnscannedEmailsWithBodies(db(), 1, 0);
  ASSERT_TRUE(unscanned);
  EXPECT_TRUE(unscanned->empty());
  unscanned = UnscannedEmailsWithBodies(db(), 2, 0);  // a newer scanner reads everything again
  ASSERT_TRUE(unscanned);
  EXPECT_EQ(unscanned->size(), 3u);
  auto v = EmailHandleScanVersion(db(), "m2");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  v = EmailHandleScanVersion(db(), "never");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0);

  // Deleted messages count where the lookups say so, and only there.
  auto ids = EmailsForHandle(db(), "jira", "PROJ-1", 0);
  ASSERT_TRUE(ids);
  // The deleted message is listed, and first, since 3 January is later than 2 January.
  EXPECT_EQ(*ids, (Strings{"dead", "m1"}));
  auto msgs = MessagesForHandle(db(), "jira", "PROJ-1", 0);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].ID, "m1");
  auto counted = EmailHandlesWithCounts(db(), "m1");
  ASSERT_TRUE(counted);
  // The count is 1 because only m1 is live; TopHandleRefs below counts the deleted message too and
  // gets 2.
  EXPECT_EQ(counted->back(), (HandleWithCount{"jira", "PROJ-1", "u2", 1}));
  auto top = TopHandleRefs(db(), group_, 0);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front(), (HandleRef{"jira", "PROJ-1", 2}));
}

TEST_F(HandlesTest, CanonicalBodyReads) {
  Insert({.id = "html", .timestamp = "2024-01-03T00:00:00Z"});
  Insert({.id = "plain", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "bare", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "nullhtml"});
  Body("html", "", "", std::string("<p>x</p>"));
  Body("plain", "text");
  Body("nullhtml", "", "", std::nullopt);
  auto md = BodiesNeedingMarkdown(db(), 0);
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 1u);
  EXPECT_EQ(md->at("html").second, "<p>x</p>");
  // One space is not '', so the message leaves the Markdown list and does not count as missing
  // further down.
  ASSERT_FALSE(SetCanonicalBody(db(), "html", " "));
  // No body row matches this id, and an update of nothing is a success.
  ASSERT_FALSE(SetCanonicalBody(db(), "nobody", "x"));
  md = BodiesNeedingMarkdown(db(), 0);
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->empty());

  auto missing = EmailsMissingBodies(db(), {"bare", "plain", "nullhtml", "html", "unknown"});
  ASSERT_TRUE(missing);
  // 'bare' has no body row and 'nullhtml' an empty one. 'plain' has text, 'html' holds the space,
  // and 'unknown' is not a message.
  EXPECT_EQ(*missing, (Strings{"bare", "nullhtml"}));
}

// The ids are chosen so that sorting by id alone would fail: a-all sorts before z-inbox and
// b-trash before c-local, yet the second of each pair must win.
TEST_F(HandlesTest, ThreadIdsKeepThePreferredCopyOfEachMessage) {
  int64_t all_mail = AddFolder(account_, "All", "all_mail");
  int64_t trash = AddFolder(account_, "Trash", "trash");
  Insert({.id = "z-inbox", .message_id = "<a@x>", .thread_id = "T", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a-all", .folder = all_mail, .message_id = "<a@x>", .thread_id = "T",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "trash-only", .folder = trash, .message_id = "<b@x>", .thread_id = "T",
          .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "b-trash", .folder = trash, .message_id = "<c@x>", .thread_id = "T",
          .timestamp = "2024-01-03T00:00:00Z"});
  // A negative uid ranks below a server copy, but being outside trash is compared first.
  Insert({.id = "c-local", .uid = -1, .message_id = "<c@x>", .thread_id = "T", .timestamp = "2024-01-03T00:00:00Z"});
  Insert({.id = "alone", .timestamp = "2024-01-04T00:00:00Z"});
  auto ids = EmailIDsInThread(db(), " T ");
  ASSERT_TRUE(ids);
  // 'trash-only' stays because its message has no other copy; quarantine lowers a copy's rank and
  // does not exclude it.
  EXPECT_EQ(*ids, (Strings{"c-local", "trash-only", "z-inbox"}));
  // This message has no thread id and is found through its own id.
  ids = EmailIDsInThread(db(), "alone");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Strings{"alone"});
}

TEST_F(HandlesTest, ExportSelection) {
  Insert({.id = "m1", .sender = "Boss@Example.com", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "m2", .sender = "other@example.com", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "m3", .sender = "boss@example.com", .timestamp = "2024-01-03T00:00:00Z", .deleted = true});
  // The stored address and the argument differ in case and blanks. m3 matches the sender but is
  // deleted, and a window of 0 sets no date bound.
  auto ids = EmailIDsForExport(db(), group_, "  BOSS@example.COM ", 0, 0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Strings{"m1"});
  ids = EmailIDsForExport(db(), group_, "", 30, 0);  // everything here is older than the window
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace kestiva::db
