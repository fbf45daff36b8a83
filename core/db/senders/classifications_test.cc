/*
 * Runs the classification store against the database of the mail fixture, where message m1 exists
 * before each fixture test starts. Most tests write through the public calls and then read the
 * tables back with plain SQL, so stored rows, feed rows and scan marks are checked apart from the
 * readers. The writing tests follow one family set from normalising through change detection to
 * batches, group replacement and chunked passes. Steps inside a test usually build on the rows
 * left by earlier steps, so their order matters.
 */
#include "core/db/senders/classifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Leaves the message id, family and version unset. Those come from the write itself, and an empty
// source is stored as "rules", which is why the expected rows below show values no test passed in.
Classification Tag(std::string tag, double conf = 1.0, std::string source = "", std::string model = "") {
  Classification c;
  c.Tag = std::move(tag);
  c.Confidence = conf;
  c.Source = std::move(source);
  c.Model = std::move(model);
  return c;
}

class ClassificationsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A write for an id without a message row fails, as the batch test shows with "missing", so m1
    // has to be there before any Put.
    Insert({.id = "m1", .message_id = "<m1@x>"});
  }
  // "tag conf source model v<version>" per stored row, in tag order.
  std::vector<std::string> Stored(const std::string& id, const std::string& family) {
    std::vector<std::string> out;
    // Confidence is printed with four decimals, one more than the store compares. That makes a
    // skipped rewrite visible: after proposing 0.5001 over 0.5004 the row still reads 0.5004.
    auto rows = db().Query(
        "SELECT tag, printf('%.4f', confidence), source, model, classifier_version FROM classifications "
        "WHERE email_id = ? AND family = ? ORDER BY tag",
        {id, family});
    EXPECT_OK(rows);
    // EXPECT_OK records a failure but does not leave the function, so the loop tests `rows` itself
    // before using it.
    while (rows && rows->Next()) {
      out.push_back(rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2) + " " + rows->Text(3) + " v" +
                    rows->Text(4));
    }
    return out;
  }
  int64_t FeedRows() { return Count("SELECT COUNT(*) FROM classification_feed"); }
  // Returns whether m1's set changed. An error also gives false, but EXPECT_OK has then already
  // failed the test.
  bool Put(const std::string& family, int64_t version, const std::vector<Classification>& tags) {
    auto r = PutClassifications(db(), "m1", family, version, tags);
    EXPECT_OK(r);
    return r && *r;
  }
};

TEST_F(ClassificationsTest, ProposedSetsAreNormalised) {
  struct Case {
    const char* name;
    const char* family;
    std::vector<Classification> tags;
    // Rows in the format of Stored. The two blanks in "rules  v1" surround an empty model.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"other family dropped, blanks trimmed",
       "due",
       {Tag("rule:vip"), Tag("  due:2024-05-01 ")},
       {"due:2024-05-01 1.0000 rules  v1"}},
      {"higher confidence wins",
       "tab",
       {Tag("tab:feed", 0.5, "a"), Tag("tab:feed", 0.9, "b")},
       {"tab:feed 0.9000 b  v1"}},
      {"equal confidence keeps the first",
       "tab",
       {Tag("tab:feed", 0.5, "a", "m1"), Tag("tab:feed", 0.5, "b", "m2")},
       {"tab:feed 0.5000 a m1 v1"}},
      {"out-of-range confidences",
       "rule",
       {Tag("rule:a", 0), Tag("rule:b", -1), Tag("rule:c", 1.5)},
       {"rule:a 1.0000 rules  v1", "rule:b 1.0000 rules  v1", "rule:c 1.0000 rules  v1"}},
      {"unknown prefix and empty tag dropped",
       "ai",
       {Tag("AI:x"), Tag("  "), Tag("ai"), Tag("ai:b"), Tag("ai:a")},
       {"ai:a 1.0000 rules  v1", "ai:b 1.0000 rules  v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with an empty table, so its rows come from its own write and not from an
    // equal set that an earlier case left in place.
    ASSERT_OK(db().Exec("DELETE FROM classifications"));
    Put(c.family, 1, c.tags);
    EXPECT_EQ(Stored("m1", c.family), c.want);
  }
}

// A family's set is rewritten only when it really changed, and only a
// change leaves a feed row.
TEST_F(ClassificationsTest, ChangeDetectionAndFeedRows) {
  struct Step {
    const char* name;
    int64_t version;
    std::vector<Classification> tags;
    bool changed;
    int64_t feed_rows;
    const char* first_stored;  // "" when the family is empty
  };
  // Each step starts from the set the previous one stored, so reordering them changes the expected
  // results. At three decimals 0.5004 and 0.5001 both give 0.500 and count as equal, while 0.5006
  // gives 0.501 and is a change. A version alone is restamped without counting as a change, and
  // version 0 leaves the stored 3 alone.
  const Step steps[] = {
      {"first write", 2, {Tag("tab:feed", 0.5004)}, true, 1, "tab:feed 0.5004 rules  v2"},
      {"same set", 2, {Tag("tab:feed", 0.5004)}, false, 1, "tab:feed 0.5004 rules  v2"},
      {"prints the same to 3 decimals", 2, {Tag("tab:feed", 0.5001)}, false, 1, "tab:feed 0.5004 rules  v2"},
      {"version bump only restamps", 3, {Tag("tab:feed", 0.5004)}, false, 1, "tab:feed 0.5004 rules  v3"},
      {"version 0 changes nothing", 0, {Tag("tab:feed", 0.5004)}, false, 1, "tab:feed 0.5004 rules  v3"},
      {"third decimal differs", 3, {Tag("tab:feed", 0.5006)}, true, 1, "tab:feed 0.5006 rules  v3"},
      {"source differs", 3, {Tag("tab:feed", 0.5006, "ai")}, true, 1, "tab:feed 0.5006 ai  v3"},
      {"clear", 3, {}, true, 1, ""},
      {"clear an empty family", 3, {}, false, 1, ""},
  };
  int64_t last_seq = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Put("tab", s.version, s.tags), s.changed);
    EXPECT_EQ(FeedRows(), s.feed_rows);
    auto stored = Stored("m1", "tab");
    EXPECT_EQ(stored.empty() ? "" : stored[0], s.first_stored);
    // COALESCE gives 0 for an empty feed, matching the starting value of last_seq.
    int64_t seq = Count("SELECT COALESCE(MAX(seq), 0) FROM classification_feed");
    // One row per message and family, moved to a higher number by each change.
    if (s.changed)
      EXPECT_GT(seq, last_seq);
    else
      EXPECT_EQ(seq, last_seq);
    last_seq = seq;
  }
}

TEST_F(ClassificationsTest, BatchIsAllOrNothing) {
  // The first write is valid on its own; the second names a message that does not exist and must
  // undo the first one, including its feed row.
  std::vector<FamilyWrite> writes = {{"m1", "tab", 2, {Tag("tab:imbox")}}, {"missing", "tab", 2, {Tag("tab:imbox")}}};
  EXPECT_FALSE(PutClassificationsBatch(db(), writes));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM classifications"), 0);
  EXPECT_EQ(FeedRows(), 0);
  writes.pop_back();
  writes.push_back({"m1", "nofamily", 1, {Tag("nofamily:x")}});
  writes.push_back({"  ", "tab", 1, {Tag("tab:x")}});
  // An unknown family and a blank message id are skipped without an error. The count of 1 is m1's
  // tab write, which is still a change because the failed batch left nothing behind.
  auto n = PutClassificationsBatch(db(), writes);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

TEST(TagMatchSQL, Forms) {
  struct Case {
    const char* query;
    bool usable;
    const char* sql;
    size_t args;
  };
  // The query is trimmed and its case folded before it is sorted into a form: a family name, a tag
  // with a colon, or a bare word with one argument per family.
  for (const Case& c :
       {Case{"  DUE ", true, "c.family = ?", 1}, Case{"outcome:ask", true, "c.tag = ?", 1},
        Case{"vip", true, "c.tag IN (?, ?, ?, ?, ?, ?)", 6}, Case{"   ", false, "", 0}, Case{"", false, "", 0}}) {
    TagCondition t = TagMatchSQL(c.query);
    EXPECT_EQ(t.usable, c.usable) << c.query;
    EXPECT_EQ(t.sql, c.sql) << c.query;
    EXPECT_EQ(t.args.size(), c.args) << c.query;
  }
  // A bare word is expanded in the fixed family order, so "tab" comes first and "due" last.
  EXPECT_EQ(TagMatchSQL("vip").args[0].AsText(), "tab:vip");
  EXPECT_EQ(TagMatchSQL("vip").args[5].AsText(), "due:vip");
}

TEST_F(ClassificationsTest, ReadersByTagDueDateAndCounts) {
  Insert({.id = "m2", .timestamp = "2024-02-01T00:00:00Z"});
  Insert({.id = "gone", .deleted = true});
  ASSERT_OK(PutClassificationsBatch(db(), {{"m1", "tab", 2, {Tag("tab:vip")}},
                                           {"m2", "rule", 2, {Tag("rule:vip")}},
                                           {"m2", "due", 1, {Tag("due:2024-06-01"), Tag("due:2024-05-01")}},
                                           {"gone", "tab", 2, {Tag("tab:vip")}}}));
  // The bare word finds m1 through tab:vip and m2 through rule:vip, newest first, and leaves out
  // the deleted message. The limit of 0 does not cut the list.
  auto vip = EmailsWithTag(db(), group_, "vip", 0);
  ASSERT_OK(vip);
  EXPECT_THAT(*vip, ElementsAre("m2", "m1"));
  auto due = DueTagsFor(db(), {"m1", "m2"});
  ASSERT_OK(due);
  EXPECT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)["m2"], "2024-05-01");
  // One due date on or after the given day is enough: m2 qualifies through 2024-06-01 although its
  // earliest date, 2024-05-01, lies before 2024-05-15.
  auto due_ids = DueTaggedEmailIDs(db(), group_, "2024-05-15", 0);
  ASSERT_OK(due_ids);
  EXPECT_THAT(*due_ids, ElementsAre("m2"));
  auto counts = TagCounts(db(), group_);
  ASSERT_OK(counts);
  // The deleted message carries tab:vip too but is not counted, and m2's rule:vip is a different
  // tag.
  EXPECT_EQ((*counts)["tab:vip"], 1);
  auto rows = EmailsDBByIDs(db(), {"m1", "nothing"});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, "m1");
}

TEST_F(ClassificationsTest, ReplaceGroupFamiliesKeepsOlderMail) {
  Insert({.id = "recent-other", .timestamp = "2099-01-01T00:00:00Z"});
  Insert({.id = "old", .timestamp = "2000-01-01T00:00:00Z"});
  ASSERT_OK(PutClassificationsBatch(
      db(), {{"recent-other", "ask", 1, {Tag("ask:reply")}}, {"old", "ask", 1, {Tag("ask:reply")}}}));
  // One list may mix families; each family's write takes only its own tags from it.
  std::map<std::string, std::vector<Classification>> tags = {{"m1", {Tag("ask:reply"), Tag("outcome:ask")}}};
  auto n = ReplaceGroupFamilies(db(), group_, {"ask", "outcome"}, "2023-01-01T00:00:00Z", 1, tags);
  ASSERT_OK(n);
  // Clearing recent-other's outcome family adds nothing to the count, since it was already empty.
  EXPECT_EQ(*n, 3);  // m1's two families set, recent-other's ask cleared
  EXPECT_THAT(Stored("recent-other", "ask"), IsEmpty());
  EXPECT_EQ(Stored("old", "ask").size(), 1u);
  EXPECT_EQ(Stored("m1", "outcome").size(), 1u);
}

TEST_F(ClassificationsTest, ScanCandidatesPageMarksAndLateBodies) {
  Insert({.id = "m2", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "m3", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "gone", .deleted = true});
  auto ids = [&](const std::string& ts, int64_t row, int limit) {
    std::vector<std::string> out;
    auto c = TagScanCandidates(db(), std::nullopt, "rules", 1, ts, row, limit);
    EXPECT_OK(c);
    if (c) {
      for (auto& x : *c) out.push_back(x.ID);
    }
    return out;
  };
  // m2 and m3 share a timestamp, so the rowid decides and the later insert comes first.
  EXPECT_THAT(ids("", 0, 10), ElementsAre("m3", "m2", "m1"));
  auto first = TagScanCandidates(db(), std::nullopt, "rules", 1, "", 0, 1);
  ASSERT_OK(first);
  // The cursor stands on m3. m2 has the same timestamp but a lower rowid, so it is neither skipped
  // nor is m3 repeated.
  EXPECT_THAT(ids((*first)[0].Timestamp, (*first)[0].Row, 10), ElementsAre("m2", "m1"));
  auto none = TagScanCandidates(db(), std::vector<int64_t>{}, "rules", 1, "", 0, 10);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());

  CountResult put = PutTagsAndScans(db(), {{"m2", "tab", 2, {Tag("tab:feed")}}}, "rules", 1,
                                    {{"m3", false}, {"m2", true}, {"m2", false}, {"m1", true}});
  ASSERT_OK(put.err);
  // The count covers changed tag sets, not marks: four marks were passed, but only m2's tab set
  // changed.
  EXPECT_EQ(put.count, 1);
  // m2's later mark replaced its earlier one; m1 waits for a body.
  EXPECT_EQ(Count("SELECT partial FROM classification_scans WHERE email_id = 'm2'"), 0);
  EXPECT_THAT(ids("", 0, 10), IsEmpty());
  // m1 was marked partial, so it stays out of the candidates until this body row exists and is
  // then offered again at the same pass version.
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('m1', 'hello')"));
  EXPECT_THAT(ids("", 0, 10), ElementsAre("m1"));
  // A higher pass version offers everything again; a reset does too.
  auto v2 = TagScanCandidates(db(), std::nullopt, "rules", 2, "", 0, 10);
  ASSERT_OK(v2);
  EXPECT_EQ(v2->size(), 3u);
  auto count = TagScanCount(db(), "rules", 1);
  ASSERT_OK(count);
  // Partial marks count as well, so m1 is included beside m2 and m3.
  EXPECT_EQ(*count, 3);
  auto reset = ResetTagScans(db(), group_, "rules");
  ASSERT_OK(reset);
  EXPECT_EQ(*reset, 3);
}

TEST_F(ClassificationsTest, PassChunkFailureKeepsEarlierChunks) {
  std::vector<FamilyWrite> writes;
  std::vector<TagScanMark> marks;
  for (int i = 0; i < 130; ++i) {
    std::string id = "p" + std::to_string(i);
    if (i != 129) Insert({.id = id});  // the last one has no row: its chunk fails
    writes.push_back({id, "tab", 2, {Tag("tab:feed")}});
    marks.push_back({id, false});
  }
  CountResult put = PutTagsAndScans(db(), writes, "rules", 1, marks);
  EXPECT_FALSE(put.err.ok());
  // The first chunk, p0 to p124, commits with one change per message. The second, p125 to p129,
  // fails on p129 and takes the four valid messages before it down too, leaving 125 marks.
  EXPECT_EQ(put.count, 125);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM classification_scans"), 125);
}

// Parked marks (partial 2) are found through their own partial index; a
// file whose index still covers partial 1 gets the right one once.
TEST_F(ClassificationsTest, ParkedScanIndexCoversParkedMarks) {
  Insert({.id = "m2"});
  // TagScanMark holds only a bool, so the value 2 is written directly. m2 with partial 1 is the
  // row that must not turn up.
  ASSERT_OK(
      db().Exec("INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) VALUES "
                "('m1', 'receipts', 1, 2, 'x'), ('m2', 'receipts', 1, 1, 'x')"));
  auto parked = [&]() {
    std::vector<std::string> out;
    // INDEXED BY makes SQLite fail the query when the named index cannot serve it, so an index
    // with the wrong WHERE clause shows up as an error and not as a slower scan.
    auto rows = db().Query(
        "SELECT email_id FROM classification_scans INDEXED BY idx_classification_scans_parked "
        "WHERE pass = 'receipts' AND partial = 2");
    EXPECT_OK(rows);
    while (rows && rows->Next()) out.push_back(rows->Text(0));
    return out;
  };
  EXPECT_THAT(parked(), ElementsAre("m1"));

  ASSERT_OK(db().Exec("DROP INDEX idx_classification_scans_parked"));
  ASSERT_OK(db().Exec(
      "CREATE INDEX idx_classification_scans_parked ON classification_scans(pass, email_id) WHERE partial = 1"));
  auto reopen = [&]() {
    ASSERT_OK(db_->Close());
    auto opened = OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
  };
  reopen();
  EXPECT_THAT(parked(), ElementsAre("m1"));
  // SQLite raises schema_version with each schema change, so an equal number after another open
  // proves that no index was dropped or created.
  int64_t version = Count("PRAGMA schema_version");
  reopen();
  EXPECT_EQ(Count("PRAGMA schema_version"), version) << "an up-to-date file re-creates nothing";
}

}  // namespace
}  // namespace kestiva::db
