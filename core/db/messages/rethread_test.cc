#include "core/db/messages/rethread.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class RethreadTest : public MailStoreTest {
 protected:
  void ExpectThreads(const std::vector<std::pair<std::string, std::string>>& want) {
    for (const auto& [id, tid] : want) EXPECT_EQ(Thread(id), tid) << id;
  }
  void Reopen() {
    ASSERT_FALSE(db_->Close());
    db_.reset();
    auto opened = OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
  }
  // "child -> parent" for each live message whose In-Reply-To or References
  // name a live message of its account sitting in another thread.
  std::vector<std::string> SplitReferences() {
    auto q = db().Query(
        "SELECT DISTINCT c.id, p.id FROM emails c JOIN emails p ON p.account_id = c.account_id AND p.is_deleted = 0"
        " AND p.id != c.id AND (p.message_id = c.in_reply_to OR p.message_id IN (SELECT value FROM"
        " json_each(CASE WHEN json_valid(c.email_references) THEN c.email_references ELSE '[]' END)))"
        " WHERE c.is_deleted = 0 AND c.thread_id IS NOT p.thread_id ORDER BY 1, 2");
    EXPECT_OK(q);
    std::vector<std::string> out;
    while (q && q->Next()) out.push_back(q->Text(0) + " -> " + q->Text(1));
    return out;
  }
  std::vector<std::string> AllThreads() {
    auto q = db().Query("SELECT id, COALESCE(thread_id, '<null>') FROM emails ORDER BY id");
    EXPECT_OK(q);
    std::vector<std::string> out;
    while (q && q->Next()) out.push_back(q->Text(0) + "=" + q->Text(1));
    return out;
  }
};

TEST_F(RethreadTest, HealPullsRepliesStoredBeforeTheirParent) {
  // R and its reply R2 arrived first and started a thread of their own.
  Insert({.id = "r", .message_id = "<r>", .in_reply_to = "<p>", .thread_id = "<r>"});
  Insert({.id = "r2", .message_id = "<r2>", .in_reply_to = "<r>", .thread_id = "<r>"});
  Insert({.id = "nul", .message_id = "<n>", .in_reply_to = "<p>"});  // no thread: left alone
  Insert({.id = "dead", .message_id = "<d>", .in_reply_to = "<p>", .thread_id = "<d>", .deleted = true});
  // Below the first level, a row naming itself as parent is not followed.
  Insert({.id = "loop", .message_id = "<r>", .in_reply_to = "<r>", .thread_id = "<loop>"});
  Insert({.id = "p", .message_id = "<p>", .thread_id = "T-p"});
  ASSERT_FALSE(HealOrphanedDescendants(Context::Background(), db(), account_, "<p>", "T-p"));
  ExpectThreads({{"r", "T-p"}, {"r2", "T-p"}, {"nul", "<null>"}, {"dead", "<d>"}, {"loop", "<loop>"}, {"p", "T-p"}});
}

TEST_F(RethreadTest, HealOneBatchWithReplyAndParentAndCompetingSeeds) {
  // One fetched batch: the reply first, then its parent; both were given
  // their own thread ids before either was stored.
  Insert({.id = "r", .message_id = "<r>", .in_reply_to = "<p>", .thread_id = "<r>"});
  Insert({.id = "p", .message_id = "<p>", .thread_id = "<p>"});
  // Seeds A and then X (a reply to A) both reach D through X: X's seed is later.
  Insert({.id = "a", .message_id = "<a>", .thread_id = "T-a"});
  Insert({.id = "x", .message_id = "<x>", .in_reply_to = "<a>", .thread_id = "T-x"});
  Insert({.id = "d", .message_id = "<d>", .in_reply_to = "<x>", .thread_id = "T-d"});
  std::vector<ThreadHealSeed> seeds{{"<r>", "<r>"}, {"<p>", "<p>"}, {"", "ignored"}, {"<a>", "T-a"}, {"<x>", "T-x"}};
  ASSERT_FALSE(HealOrphanedDescendantsBatch(Context::Background(), db(), account_, seeds));
  ExpectThreads({{"r", "<p>"}, {"p", "<p>"}, {"x", "T-a"}, {"d", "T-x"}});
}

TEST_F(RethreadTest, HealSpansChunksAndStopsOnCancel) {
  std::vector<ThreadHealSeed> seeds;
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    Insert({.id = "c" + n, .message_id = "<c" + n + ">", .in_reply_to = "<p" + n + ">", .thread_id = "own" + n});
    seeds.push_back({"<p" + n + ">", "T" + n});
  }
  ASSERT_FALSE(HealOrphanedDescendantsBatch(Context::Background(), db(), account_, seeds));
  EXPECT_EQ(Thread("c0"), "T0");
  EXPECT_EQ(Thread("c29"), "T29");  // the second chunk ran too

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = HealOrphanedDescendantsBatch(ctx, db(), account_, {{"<q>", "T"}});
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
}

TEST_F(RethreadTest, RootWalkTreatsAReplyToADeletedRowAsRoot) {
  Insert({.id = "gone", .message_id = "<g>", .thread_id = "A", .deleted = true});
  Insert({.id = "first", .message_id = "<f>", .in_reply_to = "<g>", .thread_id = "B"});
  Insert({.id = "second", .message_id = "<s>", .in_reply_to = "<f>", .thread_id = "C"});
  Insert({.id = "third", .message_id = "<t>", .in_reply_to = "<s>"});
  auto n = RethreadAllAccount(db(), account_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  ExpectThreads({{"gone", "A"}, {"first", "B"}, {"second", "B"}, {"third", "B"}});
}

TEST_F(RethreadTest, ReferencesJoinSharedMissingParentOnlyWithTheSameSubject) {
  const std::string refs = R"(["<missing>"])";
  Insert({.id = "a", .message_id = "<a>", .references = refs, .thread_id = "<a>", .subject = "Re: Invoice",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "b", .message_id = "<b>", .references = refs, .thread_id = "<b>", .subject = "[acme] Invoice",
          .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "c", .message_id = "<c>", .references = refs, .thread_id = "<c>", .subject = "Re: Lunch",
          .timestamp = "2024-01-03T00:00:00Z"});
  // A present parent joins regardless of subject; bad JSON adds nothing.
  Insert({.id = "d", .message_id = "<d>", .in_reply_to = " <c> ", .references = "not json", .thread_id = "<d>",
          .subject = "Other", .timestamp = "2024-01-04T00:00:00Z"});
  Insert({.id = "nomid", .in_reply_to = "<a>", .thread_id = "keep", .timestamp = "2024-01-05T00:00:00Z"});
  auto n = RethreadAccountByReferences(db(), account_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  ExpectThreads({{"a", "<a>"}, {"b", "<a>"}, {"c", "<c>"}, {"d", "<c>"}, {"nomid", "keep"}});
}

TEST_F(RethreadTest, ReferencesLeaveAThreadNamedAfterAnotherSubject) {
  // The set's earliest message was subject-merged into "<x>"'s thread, but
  // "<x>" is a live message about something else.
  Insert({.id = "x", .message_id = "<x>", .thread_id = "<x>", .subject = "Party",
          .timestamp = "2023-01-01T00:00:00Z"});
  Insert({.id = "e", .message_id = "<e>", .thread_id = "<x>", .subject = "Budget",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "f", .message_id = "<f>", .in_reply_to = "<e>", .thread_id = "<x>", .subject = "Re: Budget",
          .timestamp = "2024-01-02T00:00:00Z"});
  auto n = RethreadAccountByReferences(db(), account_);
  ASSERT_TRUE(n);
  ExpectThreads({{"x", "<x>"}, {"e", "<e>"}, {"f", "<e>"}});
}

TEST_F(RethreadTest, GmailPassUsesTheOldestRowsThread) {
  Insert({.id = "old", .thread_id = "x", .gmail_thread_id = "g", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "new", .thread_id = "y", .gmail_thread_id = "g", .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "nothread", .gmail_thread_id = "g", .timestamp = "2024-01-03T00:00:00Z"});
  auto n = RethreadAccountByGmailThreadID(db(), account_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ExpectThreads({{"old", "x"}, {"new", "x"}, {"nothread", "<null>"}});
  auto again = RethreadAccountByGmailThreadID(db(), account_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(RethreadTest, SubjectPasses) {
  // Weekly reports stay apart; a reply without In-Reply-To joins the oldest.
  Insert({.id = "w1", .message_id = "<w1>", .thread_id = "<w1>", .subject = "Weekly report",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "w2", .message_id = "<w2>", .thread_id = "<w2>", .subject = "Weekly report",
          .timestamp = "2024-01-08T00:00:00Z"});
  Insert({.id = "wr", .message_id = "<wr>", .thread_id = "<wr>", .subject = "Re: Weekly report",
          .timestamp = "2024-01-09T00:00:00Z"});
  // An opted-out sender's reply is neither anchor nor member.
  Insert({.id = "o", .message_id = "<o>", .thread_id = "<o>", .subject = "Re: Weekly report",
          .sender = "Bot@Example.com", .timestamp = "2024-01-10T00:00:00Z"});
  ASSERT_FALSE(SetSenderThreadingDisabled(db(), account_, "  bot@example.COM ", true));
  CountResult merged = RetroactiveSubjectThreading(db());
  ASSERT_FALSE(merged.err);
  EXPECT_EQ(merged.count, 1);
  ExpectThreads({{"w1", "<w1>"}, {"w2", "<w2>"}, {"wr", "<w1>"}, {"o", "<o>"}});

  // Orphan merge moves a whole self-rooted reply thread, deleted rows too.
  Insert({.id = "b0", .message_id = "<b0>", .thread_id = "<b0>", .subject = "Budget",
          .timestamp = "2024-02-01T00:00:00Z"});
  Insert({.id = "b1", .message_id = "<b1>", .thread_id = "<b1>", .subject = "RE: Budget",
          .timestamp = "2024-02-02T00:00:00Z"});
  Insert({.id = "b2", .message_id = "<b2>", .in_reply_to = "<b1>", .thread_id = "<b1>", .subject = "RE: Budget",
          .deleted = true});
  CountResult orphans = MergeOrphanedSubjectReplies(db(), account_);
  ASSERT_FALSE(orphans.err);
  // The opt-out only keeps a sender's mail from being found as an anchor:
  // the opted-out reply itself still finds the thread of "Weekly report".
  EXPECT_EQ(orphans.count, 3);
  ExpectThreads({{"b1", "<b0>"}, {"b2", "<b0>"}, {"o", "<w1>"}});
}

TEST_F(RethreadTest, SubjectThreadingMovesAReplyWithItsOwnDescendants) {
  // Every case starts from an empty mailbox holding the original "Plan"
  // (thread "<x>") and the rows of the case.
  struct Case {
    const char* name;
    std::vector<TestMsg> rows;
    int64_t want_count;
    std::vector<std::pair<std::string, std::string>> want;
    // Rows without a thread id: only old files have them, and only the
    // start-up pass takes them up.
    bool old_file = false;
  } cases[] = {
      {"a forward without In-Reply-To brings the replies hanging under it",
       {{.id = "f", .message_id = "<f>", .thread_id = "<f>", .subject = "Fwd: Plan", .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "f1", .message_id = "<f1>", .in_reply_to = "<f>", .thread_id = "<f>", .subject = "Re: Fwd: Plan",
         .timestamp = "2024-01-03T00:00:00Z"},
        {.id = "f2", .message_id = "<f2>", .in_reply_to = "<f1>", .thread_id = "<f>", .subject = "Re: Fwd: Plan",
         .timestamp = "2024-01-04T00:00:00Z", .deleted = true}},
       3,
       {{"f", "<x>"}, {"f1", "<x>"}, {"f2", "<x>"}}},
      {"References into another thread keep a reply out of the pass",
       {{.id = "z", .message_id = "<z>", .thread_id = "<z>", .subject = "Budget", .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "r", .message_id = "<r>", .references = R"([" <z> "])", .thread_id = "<r>", .subject = "Re: Plan",
         .timestamp = "2024-01-03T00:00:00Z"}},
       0,
       {{"z", "<z>"}, {"r", "<r>"}}},
      {"References inside the reply's own thread keep it there",
       {{.id = "q0", .message_id = "<q0>", .in_reply_to = "<gone>", .thread_id = "<q>", .subject = "Plan notes",
         .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "q", .message_id = "<q>", .references = R"(["<q0>", "<unknown>"])", .thread_id = "<q>",
         .subject = "RE: plan", .timestamp = "2024-01-03T00:00:00Z"}},
       0,
       {{"q0", "<q>"}, {"q", "<q>"}}},
      {"a reply without a thread id moves alone",
       {{.id = "n", .message_id = "<n>", .subject = "Re: Plan", .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "e", .message_id = "<e>", .thread_id = "", .subject = "Re: Plan", .timestamp = "2024-01-03T00:00:00Z"},
        {.id = "n-other", .message_id = "<o1>", .subject = "Other"},
        {.id = "e-other", .message_id = "<o2>", .thread_id = "", .subject = "Other"}},
       2,
       {{"n", "<x>"}, {"e", "<x>"}, {"n-other", "<null>"}, {"e-other", ""}},
       true},
      {"plain messages of a subject nobody replies to by subject stay in their threads",
       {{.id = "w1", .message_id = "<w1>", .thread_id = "<w1>", .subject = "Weekly", .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "w2", .message_id = "<w2>", .thread_id = "<w2>", .subject = "weekly ",
         .timestamp = "2024-01-03T00:00:00Z"},
        {.id = "w3", .message_id = "<w3>", .in_reply_to = "<w1>", .thread_id = "<w1>", .subject = "Re: Weekly",
         .timestamp = "2024-01-04T00:00:00Z"}},
       0,
       {{"w1", "<w1>"}, {"w2", "<w2>"}, {"w3", "<w1>"}}},
      {"two replies sharing a thread each join the oldest of their own subject",
       {{.id = "b", .message_id = "<b>", .thread_id = "<b>", .subject = "Budget", .timestamp = "2024-01-01T00:00:00Z"},
        {.id = "p", .message_id = "<p>", .thread_id = "<p>", .subject = "Re: Plan", .timestamp = "2024-01-02T00:00:00Z"},
        {.id = "pb", .message_id = "<pb>", .thread_id = "<p>", .subject = "Re: Budget",
         .timestamp = "2024-01-03T00:00:00Z"}},
       2,
       {{"b", "<b>"}, {"p", "<x>"}, {"pb", "<b>"}}},
  };
  // The start-up pass over everything, and the same rule at ingest over
  // the subjects of what was stored: the same moves, and nothing left for
  // the next start.
  for (const Case& c : cases) {
    for (bool at_ingest : {false, true}) {
      if (at_ingest && c.old_file) continue;
      SCOPED_TRACE(std::string(c.name) + (at_ingest ? ", at ingest" : ", at start"));
      ASSERT_OK(db().Exec("DELETE FROM emails"));
      Insert({.id = "x", .message_id = "<x>", .thread_id = "<x>", .subject = "Plan",
              .timestamp = "2024-01-01T00:00:00Z"});
      std::vector<std::string> subjects{"Plan"};
      for (const TestMsg& m : c.rows) {
        Insert(m);
        subjects.push_back(m.subject);
      }
      CountResult merged =
          at_ingest ? SubjectThreadingForSubjects(db(), account_, subjects) : RetroactiveSubjectThreading(db());
      ASSERT_FALSE(merged.err) << merged.err.Message();
      EXPECT_EQ(merged.count, c.want_count);
      ExpectThreads(c.want);
      EXPECT_EQ(Thread("x"), "<x>");
      CountResult again = RetroactiveSubjectThreading(db());
      ASSERT_FALSE(again.err);
      EXPECT_EQ(again.count, 0);
    }
  }
}

TEST_F(RethreadTest, SubjectThreadingLeavesASameSubjectRootInItsThread) {
  // Two conversations of one subject, two years apart. A 2024 reply that
  // came without In-Reply-To started a thread, and ingest put the 2024
  // original and its own replies there by subject. Only that reply and what
  // hangs under it join the 2022 conversation.
  struct Row {
    TestMsg msg;
    const char* want;
  } rows[] = {
      {{.id = "a", .message_id = "<a>", .thread_id = "<a>", .subject = "Backup: next steps",
        .timestamp = "2022-03-01T09:00:00Z"},
       "<a>"},
      {{.id = "a1", .message_id = "<a1>", .in_reply_to = "<a>", .thread_id = "<a>",
        .subject = "Re: Backup: next steps", .timestamp = "2022-03-02T09:00:00Z"},
       "<a>"},
      {{.id = "af", .message_id = "<af>", .in_reply_to = "<a1>", .thread_id = "<a>",
        .subject = "Fwd: Re: Backup: next steps", .timestamp = "2022-03-03T09:00:00Z"},
       "<a>"},
      // The reply without In-Reply-To, its answer and a forward of that.
      {{.id = "r", .message_id = "<r>", .thread_id = "<r>", .subject = "RE: Backup: next steps",
        .timestamp = "2024-05-01T09:00:00Z"},
       "<a>"},
      {{.id = "r1", .message_id = "<r1>", .in_reply_to = "<r>", .thread_id = "<r>",
        .subject = "Re: RE: Backup: next steps", .timestamp = "2024-05-01T10:00:00Z"},
       "<a>"},
      {{.id = "rf", .message_id = "<rf>", .in_reply_to = "<r1>", .thread_id = "<r>",
        .subject = "Fwd: Re: RE: Backup: next steps", .timestamp = "2024-05-01T11:00:00Z"},
       "<a>"},
      // The 2024 original and its replies keep the thread they sit in.
      {{.id = "b", .message_id = "<b>", .thread_id = "<r>", .subject = "Backup: next steps",
        .timestamp = "2024-05-02T09:00:00Z"},
       "<r>"},
      {{.id = "b1", .message_id = "<b1>", .in_reply_to = "<b>", .thread_id = "<r>",
        .subject = "Re: Backup: next steps", .timestamp = "2024-05-02T10:00:00Z"},
       "<r>"},
      {{.id = "b2", .message_id = "<b2>", .in_reply_to = "<b1>", .thread_id = "<r>",
        .subject = "Re: Backup: next steps", .timestamp = "2024-05-02T11:00:00Z"},
       "<r>"},
      // A forward without In-Reply-To is a reply by its subject: it joins
      // with its answer, and leaves the original it was filed beside.
      {{.id = "bf", .message_id = "<bf>", .thread_id = "<r>", .subject = "Fwd: Backup: next steps",
        .timestamp = "2024-05-03T09:00:00Z"},
       "<a>"},
      {{.id = "bf1", .message_id = "<bf1>", .in_reply_to = "<bf>", .thread_id = "<r>",
        .subject = "Re: Fwd: Backup: next steps", .timestamp = "2024-05-03T10:00:00Z"},
       "<a>"},
  };
  for (const Row& r : rows) Insert(r.msg);
  CountResult merged = RetroactiveSubjectThreading(db());
  ASSERT_FALSE(merged.err) << merged.err.Message();
  EXPECT_EQ(merged.count, 5);
  for (const Row& r : rows) EXPECT_EQ(Thread(r.msg.id), r.want) << r.msg.id;
  CountResult again = RetroactiveSubjectThreading(db());
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.count, 0);
}

TEST_F(RethreadTest, OpeningAgainSplitsNoReferenceThread) {
  // A mailbox whose threads already follow Message-ID, In-Reply-To and
  // References: every message sits in the thread of the messages it names.
  const std::vector<TestMsg> mailbox = {
      {.id = "a", .message_id = "<a>", .thread_id = "<a>", .subject = "Plan", .timestamp = "2024-01-01T00:00:00Z"},
      {.id = "a1", .message_id = "<a1>", .in_reply_to = "<a>", .references = R"(["<a>"])", .thread_id = "<a>",
       .subject = "Re: Plan", .timestamp = "2024-01-02T00:00:00Z"},
      // Forwarded without In-Reply-To, then answered as a conversation of
      // its own.
      {.id = "f", .message_id = "<f>", .thread_id = "<f>", .subject = "Fwd: Plan", .timestamp = "2024-01-03T00:00:00Z"},
      {.id = "f1", .message_id = "<f1>", .in_reply_to = "<f>", .references = R"(["<f>"])", .thread_id = "<f>",
       .subject = "Re: Fwd: Plan", .timestamp = "2024-01-04T00:00:00Z"},
      {.id = "f2", .message_id = "<f2>", .in_reply_to = "<f1>", .references = R"(["<f>", "<f1>"])",
       .thread_id = "<f>", .subject = "Re: Fwd: Plan", .timestamp = "2024-01-05T00:00:00Z"},
      // Joined to "Budget" by References alone, under a subject of "Plan".
      {.id = "z", .message_id = "<z>", .thread_id = "<z>", .subject = "Budget", .timestamp = "2024-01-01T12:00:00Z"},
      {.id = "zr", .message_id = "<zr>", .references = R"(["<z>"])", .thread_id = "<z>", .subject = "Re: Plan",
       .timestamp = "2024-01-06T00:00:00Z"},
      {.id = "zr1", .message_id = "<zr1>", .in_reply_to = "<zr>", .references = R"(["<z>", "<zr>"])",
       .thread_id = "<z>", .subject = "Re: Plan", .timestamp = "2024-01-07T00:00:00Z"},
      // A later thread in another account on the same subject stays there.
      {.id = "b", .message_id = "<b>", .thread_id = "<b>", .subject = "Re: Plan",
       .timestamp = "2024-01-08T00:00:00Z"},
  };
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  for (TestMsg m : mailbox) {
    if (m.id == "b") {
      m.account = other;
      m.folder = other_inbox;
    }
    Insert(m);
  }
  ASSERT_EQ(SplitReferences(), std::vector<std::string>{});

  Reopen();
  EXPECT_EQ(SplitReferences(), std::vector<std::string>{});
  ExpectThreads({{"f", "<a>"}, {"f1", "<a>"}, {"f2", "<a>"}, {"b", "<b>"}});
  std::vector<std::string> settled = AllThreads();
  Reopen();
  EXPECT_EQ(AllThreads(), settled);
}

TEST_F(RethreadTest, SenderOptOutAndUndo) {
  auto off = IsSenderThreadingDisabled(db(), account_, "news@example.com");
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_FALSE(SetSenderThreadingDisabled(db(), account_, "News@Example.com", false));
  Row pref = db().QueryRow("SELECT decision, source, disable_subject_threading FROM sender_preferences "
                           "WHERE sender_email = 'news@example.com'");
  ASSERT_TRUE(pref.ok());
  EXPECT_EQ(pref.Text(0), "feed");
  EXPECT_EQ(pref.Text(1), "auto_threading");
  EXPECT_EQ(pref.Int64(2), 0);
  ASSERT_FALSE(SetSenderThreadingDisabled(db(), account_, "news@example.com", true));
  auto on = IsSenderThreadingDisabled(db(), account_, " NEWS@example.com");
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);

  Insert({.id = "n1", .message_id = "<n1>", .thread_id = "<old>", .sender = "News@example.com", .deleted = true});
  Insert({.id = "n2", .thread_id = "<old>", .sender = "news@example.com"});
  Insert({.id = "n3", .message_id = "<n3>", .in_reply_to = "<x>", .thread_id = "<old>", .sender = "news@example.com"});
  auto undone = UndoSubjectThreadingForSender(db(), account_, "news@example.com");
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, 2);
  ExpectThreads({{"n1", "<n1>"}, {"n2", "n2"}, {"n3", "<old>"}});

  EXPECT_EQ(SetSenderThreadingDisabled(db(), account_, "   ", true).Message(), "sender_preferences: empty sender_email");
  auto empty = UndoSubjectThreadingForSender(db(), account_, " ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "undo subject threading: empty sender_email");
  auto blank = IsSenderThreadingDisabled(db(), account_, "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(RethreadTest, UnmergeRunsOnceAtStartup) {
  // Opening the database may already have run and latched it on the empty
  // file; start from an unlatched state.
  ASSERT_FALSE(DeleteAppSetting(db(), "threading_unmerge_overthreaded_v1"));
  Insert({.id = "orig", .message_id = "<o>", .thread_id = "<other>", .subject = "Invoice 12"});
  Insert({.id = "reply", .message_id = "<r>", .thread_id = "<other>", .subject = " fwd: Invoice 12"});
  Insert({.id = "refd", .message_id = "<q>", .references = R"(["<z>"])", .thread_id = "<other>", .subject = "X"});
  Insert({.id = "nomid", .thread_id = "<other>", .subject = "Y"});
  RunStartupThreadingRepairs(db());
  ExpectThreads({{"orig", "<o>"}, {"reply", "<other>"}, {"refd", "<other>"}, {"nomid", "nomid"}});
  auto latch = GetAppSetting(db(), "threading_unmerge_overthreaded_v1");
  ASSERT_TRUE(latch);
  EXPECT_EQ(latch->value, "1");
  // Latched: a later open leaves a new over-threaded original alone. (Not
  // in "<other>": with "orig" released, the subject pass moves that whole
  // thread to "<o>".)
  Insert({.id = "later", .message_id = "<l>", .thread_id = "<another>", .subject = "Z"});
  RunStartupThreadingRepairs(db());
  EXPECT_EQ(Thread("later"), "<another>");
}

}  // namespace
}  // namespace kestiva::db
