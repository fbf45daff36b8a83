// The tag pass on a small seeded mail database: the tags of the tab walk
// with their confidences, untagged folders, due dates of person-to-person
// mail (and the mail that never gets one), partial marks for mail without a
// body, a kept model due date, batching and capping, a re-run that writes
// nothing, and re-tagging one group.
#include "core/services/tagpass/tagpass.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/senders/decisions.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::tagpass {
namespace {

// Needs no database, since walkTags works on the hits alone. The expected lists also fix the order
// of the tags, which is the order of the hits.
TEST(WalkTagsTest, ConfidenceAndDeDuplication) {
  struct Case {
    const char* name;
    std::vector<tabs::catHit> hits;
    bool primary;
    std::vector<std::pair<std::string, double>> tab, rule;
  } cases[] = {
      {"first hit full in a primary folder",
       {{"vip", "vip_sender"}, {"imbox", "known"}, {"vip", "vip"}},
       true,
       {{"tab:vip", 1.0}, {"tab:imbox", 0.5}},
       {{"rule:vip_sender", 1.0}, {"rule:known", 0.5}, {"rule:vip", 0.5}}},
      {"nothing full outside a primary folder",
       {{"vip", "vip_sender"}, {"imbox", "known"}},
       false,
       {{"tab:vip", 0.5}, {"tab:imbox", 0.5}},
       {{"rule:vip_sender", 0.5}, {"rule:known", 0.5}}},
      {"other gives no tab but its rule", {{"other", "fallback"}, {"feed", ""}}, true, {{"tab:feed", 0.5}},
       {{"rule:fallback", 1.0}}},
      {"a repeat keeps its first confidence", {{"feed", "list"}, {"feed", "list"}}, true, {{"tab:feed", 1.0}},
       {{"rule:list", 1.0}}},
      {"no hits", {}, true, {}, {}},
  };
  // Reduces tags to pairs that compare with the table, and checks the source of each on the way.
  auto flat = [](const std::vector<db::Classification>& tags) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& t : tags) {
      EXPECT_EQ(t.Source, "rules");
      out.push_back({t.Tag, t.Confidence});
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FamilyTags got = walkTags(c.hits, c.primary);
    EXPECT_EQ(flat(got.tab), c.tab);
    EXPECT_EQ(flat(got.rule), c.rule);
  }
}

// Runs the job on the fixture's own database, so a test can seed rows, call Pass and read the
// results through the same handle. Settings put on job_ last for the whole test, across several
// passes.
class TagPassTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    job_.DB = db_;
    job_.clock = &clock_;
    // The smallest pause above zero: 0 would select the default of 150 ms between full batches.
    job_.Pause = Duration(1);
  }
  // Ann is a VIP: the walk's first hit is the VIP tab by her address.
  void VIP() { ASSERT_OK(db::UpsertSenderPreference(db(), account_, "ann@example.com", "vip", "user")); }
  // A person's message sent on 5 March 2024.
  void Mail(const std::string& id, const std::string& subject, const std::string& body, int64_t folder = 0,
            const std::string& sender = "ann@example.com") {
    Insert({.id = id, .folder = folder, .subject = subject, .sender = sender, .timestamp = "2024-03-05T10:00:00Z"});
    // The pass falls back to the preview when there is no body, so it is filled from the same
    // text, cut to 60 bytes.
    ASSERT_OK(db().Exec("UPDATE emails SET preview = ? WHERE id = ?", {body.substr(0, 60), id}));
    // An empty body adds no row at all, which is the state that leads to a partial mark.
    if (!body.empty()) AddBody(id, body);
  }
  // Also called between two passes, to let a body arrive late.
  void AddBody(const std::string& id, const std::string& text) {
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')", {id, text}));
  }
  TagPassReport Pass() {
    auto r = job_.RunPass(Context::Background());
    EXPECT_OK(r);
    return r ? *r : TagPassReport{};
  }
  // "family:tag@confidence/source" of a message, in order.
  std::vector<std::string> Tags(const std::string& id, const std::string& family) {
    std::vector<std::string> out;
    auto got = db::ClassificationsForEmails(db(), {id}, {family});
    EXPECT_OK(got);
    if (!got) return out;
    // std::to_string(0.5) is "0.500000", so three characters give "0.5". A message without tags
    // yields an empty list.
    for (const auto& c : (*got)[id]) out.push_back(c.Tag + "@" + std::to_string(c.Confidence).substr(0, 3) + "/" + c.Source);
    return out;
  }
  // 1 for a partial mark, 0 for a complete one and -1 when there is no mark, so an unscanned
  // message can't pass for a complete one.
  int64_t Partial(const std::string& id) {
    db::Row r = db().QueryRow("SELECT partial FROM classification_scans WHERE email_id = ? AND pass = 'rules'", {id});
    return r.ok() ? r.Int64(0) : -1;
  }

  // The same moment as the timestamp Mail gives its messages.
  FakeClock clock_{TimePoint(std::chrono::seconds(1709632800))};  // 2024-03-05 10:00 UTC
  TagJob job_;
};

// RunPass returns before its first candidate read when no account is listed, so no batch is
// counted.
TEST_F(TagPassTest, NoAccountsGivesAnEmptyReport) {
  ASSERT_OK(db().Exec("DELETE FROM folders"));
  ASSERT_OK(db().Exec("DELETE FROM accounts"));
  TagPassReport r = Pass();
  EXPECT_EQ(r.Scanned, 0);
  EXPECT_EQ(r.Batches, 0);
  EXPECT_FALSE(r.Yielded || r.Capped);
}

// The same request is sent in seven settings. Two may carry the date; the other five each fail a
// different check: folder, automated sender, calendar subject, bulk mail and done mail.
TEST_F(TagPassTest, DueDatesOnlyOnPersonToPersonMail) {
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  const int64_t sent = AddFolder(account_, "Sent", "sent");
  const std::string ask = "Could you send the signed form by 2024-03-12? Thanks";
  Mail("person", "The form", ask);
  Mail("archived", "The form", ask, archive);
  Mail("sent", "The form", ask, sent);
  Mail("noreply", "The form", ask, 0, "no-reply@shop.example");
  Mail("accepted", "Accepted: The form", ask);
  Mail("bulk", "The form", ask);
  // An unsubscribe header is what makes this message bulk; its sender and text match those of
  // "person".
  ASSERT_OK(db().Exec("UPDATE emails SET list_unsubscribe = '<mailto:u@x.example>' WHERE id = 'bulk'"));
  Mail("done", "The form", ask);
  // May come after the messages are inserted, because the pass loads the account's rules when it
  // runs.
  VIP();
  ASSERT_OK(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('done', '2024')"));

  TagPassReport r = Pass();
  // Scanned counts the messages that get no tag too. Seven is under the default batch of 500, so
  // the first read is short and ends the pass.
  EXPECT_EQ(r.Scanned, 7);
  EXPECT_EQ(r.Batches, 1);
  EXPECT_EQ(Tags("person", "due"), (std::vector<std::string>{"due:2024-03-12@1.0/rules"}));
  EXPECT_EQ(Tags("archived", "due"), (std::vector<std::string>{"due:2024-03-12@1.0/rules"}));
  for (const char* id : {"sent", "noreply", "accepted", "bulk", "done"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Tags(id, "due").empty());
    // Complete, not partial: these never reach the search for a date, so there is no body to wait
    // for.
    EXPECT_EQ(Partial(id), 0);
  }
  // The tab walk's tags: the first full in the inbox, none full in the archive.
  EXPECT_EQ(Tags("person", "tab"), (std::vector<std::string>{"tab:vip@1.0/rules"}));
  EXPECT_EQ(Tags("person", "rule"), (std::vector<std::string>{"rule:vip_sender@1.0/rules"}));
  EXPECT_EQ(Tags("archived", "tab"), (std::vector<std::string>{"tab:vip@0.5/rules"}));
  EXPECT_TRUE(Tags("sent", "tab").empty());
  EXPECT_TRUE(Tags("done", "tab").empty());
  EXPECT_TRUE(Tags("done", "rule").empty());

  // Nothing changed: marks only, no set rewritten.
  ASSERT_OK(db().Exec("DELETE FROM classification_scans"));
  TagPassReport again = Pass();
  EXPECT_EQ(again.Scanned, 7);
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(Pass().Scanned, 0);
}

// Seeds tags before the pass, so it shows what gets replaced and what is left alone.
TEST_F(TagPassTest, UntaggedFoldersClearEarlierTagsAndAModelDueDateStays) {
  const int64_t trash = AddFolder(account_, "Trash", "trash");
  Mail("moved", "Lunch", "See you at noon", trash);
  Mail("model", "The form", "Could you send the signed form by 2024-03-12? Thanks");
  VIP();
  std::vector<db::FamilyWrite> old;
  for (const char* fam : {"tab", "rule"}) {
    db::Classification c;
    c.Tag = std::string(fam) + ":old";
    c.Source = "rules";
    // Written under the same families the pass uses, so its empty sets for the trash folder
    // replace them.
    old.push_back({"moved", fam, 2, {c}});
  }
  // The body of "model" holds 2024-03-12, which the rules would find. A different date here shows
  // which source won.
  db::Classification ai;
  ai.Tag = "due:2024-04-01";
  ai.Source = "ai";
  old.push_back({"model", "due", 1, {ai}});
  ASSERT_OK(db::PutClassificationsBatch(db(), old));

  Pass();
  EXPECT_TRUE(Tags("moved", "tab").empty());
  EXPECT_TRUE(Tags("moved", "rule").empty());
  EXPECT_EQ(Tags("model", "due"), (std::vector<std::string>{"due:2024-04-01@1.0/ai"}));
  // The model's date holds back the "due" set alone; the tab and rule sets are queued before that
  // check.
  EXPECT_FALSE(Tags("model", "tab").empty());
}

TEST_F(TagPassTest, MailWithoutABodyIsMarkedPartialAndReadAgainOnceItCame) {
  // The date stands in the subject, so it is found with neither body nor preview.
  Mail("late", "Form due 2024-03-12", "");
  Pass();
  EXPECT_EQ(Partial("late"), 1);
  EXPECT_EQ(Tags("late", "due"), (std::vector<std::string>{"due:2024-03-12@1.0/rules"}));
  EXPECT_EQ(Pass().Scanned, 0);  // no body yet: not offered again

  AddBody("late", "Sorry, the real deadline is 2024-03-15.");
  TagPassReport r = Pass();
  // The partial mark made the message a candidate again once its body was there.
  EXPECT_EQ(r.Scanned, 1);
  EXPECT_EQ(Partial("late"), 0);
  EXPECT_EQ(Tags("late", "due"), (std::vector<std::string>{"due:2024-03-12@1.0/rules"}))
      << "the subject's date is still the earliest";
}

TEST_F(TagPassTest, BatchesStopAtAShortReadOrAtTheCap) {
  for (int i = 0; i < 6; ++i) Mail("m" + std::to_string(i), "Hello " + std::to_string(i), "Hi there");
  // Exactly one full batch: a pause, then an empty read ends the pass.
  job_.Batch = 6;
  TagPassReport one = Pass();
  // The empty second read adds no batch.
  EXPECT_EQ(one.Batches, 1);
  EXPECT_EQ(one.Scanned, 6);
  EXPECT_FALSE(one.Yielded || one.Capped);

  ASSERT_OK(db().Exec("DELETE FROM classification_scans"));
  // Two batches of two cover four of the six messages, and the second is full, so the pass stops
  // at its cap.
  job_.Batch = 2;
  job_.MaxBatches = 2;
  TagPassReport capped = Pass();
  EXPECT_EQ(capped.Batches, 2);
  EXPECT_EQ(capped.Scanned, 4);
  EXPECT_TRUE(capped.Capped);
  // Batch is still 2: the remaining two fill one batch, one short of the cap, so the loop reads
  // once more and finds nothing.
  TagPassReport rest = Pass();
  EXPECT_EQ(rest.Scanned, 2) << "the capped pass's marks hold";
  EXPECT_EQ(rest.Batches, 1);
  EXPECT_FALSE(rest.Capped) << "a full batch, then an empty read";

  // A busy user: nothing read.
  ASSERT_OK(db().Exec("DELETE FROM classification_scans"));
  // Busy is asked before the first read, so even the first batch is held back.
  job_.Busy = [] { return true; };
  TagPassReport busy = Pass();
  EXPECT_TRUE(busy.Yielded);
  EXPECT_EQ(busy.Scanned, 0);
}

TEST_F(TagPassTest, RetagResetsTheGroupsMarksOfBothPasses) {
  Mail("a", "Hello", "Hi");
  Pass();
  // Put in by hand, because this test doesn't run the receipts pass.
  ASSERT_OK(db().Exec("INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) "
                      "VALUES ('a', 'receipts', 1, 0, '2024')"));
  auto none = RequestRetag(db_.get(), 0);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  auto n = RequestRetag(db_.get(), group_);
  ASSERT_OK(n);
  // One, although two marks go: the count covers the "rules" marks alone.
  EXPECT_EQ(*n, 1);
  db::Row left = db().QueryRow("SELECT COUNT(*) FROM classification_scans");
  EXPECT_EQ(left.Int64(0), 0);
  EXPECT_EQ(Pass().Scanned, 1);
}

}  // namespace
}  // namespace kestiva::services::tagpass
