/*
 * Checks the subject forms used for threading, then the thread lookups against a fixture mail
 * store. The first test is pure text and needs no database. The others insert rows, call a lookup
 * and compare the thread id, with rows among them that must not answer, such as deleted ones or
 * those with an empty thread. A miss has to come back as a successful result with found = false,
 * so it stays distinct from the failures provoked by closing the database.
 */
#include "core/db/messages/threads.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/unicode_text.h"
#include "core/db/messages/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

TEST(SubjectForms, KeyGateAndReplyFlag) {
  struct Case {
    const char* subject;
    // Leading reply and forward prefixes go and the ends are trimmed, but inner blanks stay. A
    // leading tag stops the stripping: "[list] RE:Hello" keeps its "re:".
    const char* key;
    // Tags and prefixes are stripped in any order and blanks collapse, so "[Team] Re: [Team]
    // Weekly   plan" becomes "weekly plan".
    const char* gate;
    // True when a reply or forward prefix was stripped and text remains; a bare "Re:" is not a
    // reply.
    bool reply;
  };
  const Case cases[] = {
      {"Re: FWD: re:Hello  World", "hello  world", "hello world", true},
      {"RE:  Re: Hello", "hello", "hello", true},
      {"[Ann] Hello World", "[ann] hello world", "hello world", false},
      {"[Team] Re: [Team]  Weekly   plan", "[team] re: [team]  weekly   plan", "weekly plan", true},
      {"Hello", "hello", "hello", false},
      {"[list] RE:Hello", "[list] re:hello", "hello", true},
      {"Fw: [x] Hello", "[x] hello", "hello", true},
      {"Re:", "", "", false},
      {"Fwd:", "", "", false},
      {"[open tag Hello", "[open tag hello", "[open tag hello", false},
      {"AW: Hallo", "aw: hallo", "aw: hallo", false},  // other languages' prefixes are plain text
      // Unicode white space and capitals: a non-breaking space trims, Ä folds.
      {"\u00a0Re:\u00a0ÄRGER\u2003da", "ärger\u2003da", "ärger da", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(normalizeSubjectForThreading(c.subject), c.key);
    EXPECT_EQ(normalizeSubjectForThreadGate(c.subject), c.gate);
    // The base must equal the gate text, so the flag describes that same form: in "[list]
    // RE:Hello" the prefix shows only once the tag is gone.
    SubjectBase sb = subjectThreadingBase(c.subject);
    EXPECT_EQ(sb.base, c.gate);
    EXPECT_EQ(sb.is_reply, c.reply);
  }
  EXPECT_EQ(collapseWS("  a \t b\n\nc  "), "a b c");
  // Only tags before the first text go; the trailing "[c]" belongs to the subject.
  EXPECT_EQ(stripLeadingBracketTags(" [a] [b] x [c]"), "x [c]");
  EXPECT_EQ(ToLowerUnicode("ПРИВЕТ \xff"), "привет \xff");  // invalid bytes stay
}

class ThreadLookupTest : public MailStoreTest {};

// Runs the same subjects through the single and the bulk lookup. Each excluded row has a subject
// of its own, so a wrong match shows up as a found thread instead of being hidden behind another
// row.
TEST_F(ThreadLookupTest, SubjectLookupsHonourTheMatchRules) {
  Insert({.id = "orig", .message_id = "<o@x>", .thread_id = "T-orig", .subject = "Hello",
          .timestamp = "2024-01-01T00:00:00Z"});
  // A later non-reply with the same subject must not win over the oldest.
  Insert({.id = "later", .message_id = "<l@x>", .thread_id = "T-later", .subject = "hello ",
          .timestamp = "2024-02-01T00:00:00Z"});
  // Never candidates: has In-Reply-To; opted-out sender; deleted; other account.
  Insert({.id = "reply", .message_id = "<r@x>", .in_reply_to = "<o@x>", .thread_id = "T-reply",
          .subject = "Status", .timestamp = "2023-01-01T00:00:00Z"});
  // The sender's capitals differ from the lower-case address in the preference row below, so the
  // opt-out has to apply regardless of case.
  Insert({.id = "optout", .message_id = "<p@x>", .thread_id = "T-optout", .subject = "Digest",
          .sender = "News@Example.com"});
  ASSERT_TRUE(db().Exec("INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at, "
                        "disable_subject_threading) VALUES (?, 'news@example.com', 'feed', 'x', 'now', 1)",
                        {account_}));
  Insert({.id = "gone", .message_id = "<g@x>", .thread_id = "T-gone", .subject = "Old", .deleted = true});
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  // Only the account differs from what the "Re: Lunch" case asks for; the row is live and has a
  // thread.
  Insert({.id = "foreign", .account = other, .folder = other_inbox, .thread_id = "T-foreign", .subject = "Lunch"});
  Insert({.id = "tagged", .thread_id = "T-tagged", .subject = "[list] Plan"});

  struct Case {
    const char* subject;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"Re: Hello", "T-orig"},  {"RE: [x] hello", "T-orig"}, {"Hello", nullptr},  // a non-reply never joins
      {"Re: Status", nullptr},  {"Re: Digest", nullptr},     {"Re: Old", nullptr},
      {"Re: Lunch", nullptr},   {"Re: Plan", nullptr},  // stored subjects are not normalised
      {"Fwd:", nullptr},
  };
  std::vector<std::string> subjects;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    auto got = LookupThreadIDBySubject(db(), account_, c.subject);
    ASSERT_OK(got);
    EXPECT_EQ(got->found, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(got->thread_id, c.want);
    }
    subjects.push_back(c.subject);
  }
  subjects.push_back("  re: HELLO ");  // differs from "Re: Hello" only in case and blanks
  auto bulk = LookupThreadIDsBySubjects(db(), account_, subjects);
  ASSERT_OK(bulk);
  // "RE: [x] hello" shares its candidates with "Re: Hello", which bound
  // them first, so only the first subject's key gets the answer.
  std::unordered_map<std::string, std::string> want{{"re: hello", "T-orig"}};
  // Comparing the whole map also proves that misses leave no empty entries. "  re: HELLO " trims
  // and lower-cases to "re: hello", the key of the first subject, so the two share one entry.
  EXPECT_EQ(*bulk, want);
}

// A stored subject may itself carry "Re:". Row a is one day older than the plain "Budget" row, so
// T-a wins.
TEST_F(ThreadLookupTest, OldestReplyRowCanAnchorTheSubject) {
  Insert({.id = "a", .thread_id = "T-a", .subject = "Re: Budget", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "b", .thread_id = "T-b", .subject = "Budget", .timestamp = "2024-01-02T00:00:00Z"});
  auto got = LookupThreadIDBySubject(db(), account_, "Re: Budget");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->thread_id, "T-a");
}

TEST_F(ThreadLookupTest, MessageIDAndGmailLookups) {
  // Deleted, yet the oldest row of g1: the Message-ID lookups must pass over it, while the Gmail
  // lookup must choose it.
  Insert({.id = "a", .message_id = "<a@x>", .thread_id = "T1", .gmail_thread_id = "g1",
          .timestamp = "2024-01-01T00:00:00Z", .deleted = true});
  Insert({.id = "b", .message_id = "<b@x>", .thread_id = "T2", .gmail_thread_id = "g1",
          .timestamp = "2024-01-02T00:00:00Z"});
  Insert({.id = "c", .message_id = "<c@x>", .thread_id = "", .gmail_thread_id = "g2"});

  auto live = LookupThreadID(db(), account_, "<b@x>");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->found);
  EXPECT_EQ(live->thread_id, "T2");
  for (const char* absent : {"<a@x>" /* deleted */, "<c@x>" /* empty thread */, "", "<zz@x>"}) {
    auto got = LookupThreadID(db(), account_, absent);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found) << absent;
  }

  // The first entry trims to the deleted row's id, the second is empty and the last is a
  // duplicate; only "<b@x>" can answer.
  auto refs = LookupThreadIDForReferences(db(), account_, {" <a@x> ", "", "<b@x>", "<b@x>"});
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->thread_id, "T2");
  // Nothing is left to look up after trimming, which is a miss and not an error.
  auto none = LookupThreadIDForReferences(db(), account_, {"  ", ""});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  // The oldest row of the Gmail thread wins even when it is deleted.
  auto gm = LookupThreadIDByGmailThreadID(db(), account_, "g1");
  ASSERT_TRUE(gm);
  EXPECT_EQ(gm->thread_id, "T1");
  // "g2" does have a row, but its thread id is empty, and that counts as no thread.
  for (const char* absent : {"g2", "  ", "nope"}) {
    auto got = LookupThreadIDByGmailThreadID(db(), account_, absent);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found) << absent;
  }
}

TEST_F(ThreadLookupTest, BulkMessageIDsSpanStatements) {
  // 1,000 ids take two statements; both must contribute.
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("<m" + std::to_string(i) + "@x>");
  // One id near each end of the list, so losing either statement's rows would drop an entry.
  Insert({.id = "first", .message_id = ids[5], .thread_id = "T-first"});
  Insert({.id = "last", .message_id = ids[950], .thread_id = "T-last"});
  Insert({.id = "dead", .message_id = ids[7], .thread_id = "T-dead", .deleted = true});
  // The lookup adds to the caller's map; an entry already there must survive.
  std::unordered_map<std::string, std::string> out{{"keep", "me"}};
  // An Error is true when something failed, so ASSERT_FALSE here means success, the reverse of the
  // Result checks.
  ASSERT_FALSE(LookupThreadIDsForMessageIDs(db(), account_, ids, out));
  std::unordered_map<std::string, std::string> want{{"keep", "me"}, {ids[5], "T-first"}, {ids[950], "T-last"}};
  EXPECT_EQ(out, want);
}

TEST_F(ThreadLookupTest, ClosedDatabaseErrorsAreWrapped) {
  Insert({.id = "a", .thread_id = "T", .subject = "Hello"});
  ASSERT_FALSE(db().Close());
  // The subject has to be a reply, as any other could be answered as a miss without touching the
  // database.
  auto s = LookupThreadIDBySubject(db(), account_, "Re: Hello");
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(s.error().Message().rfind("lookup thread by subject: ", 0), 0u) << s.error().Message();
  auto b = LookupThreadIDsBySubjects(db(), account_, {"Re: Hello"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message().rfind("bulk lookup thread by subject: ", 0), 0u);
  auto g = LookupThreadIDByGmailThreadID(db(), account_, "g");
  ASSERT_FALSE(g);
  // The error's kind must stay recognisable through Is, whatever text is put around it.
  EXPECT_TRUE(Is(g.error(), kErrClosed));
}

}  // namespace
}  // namespace kestiva::db
