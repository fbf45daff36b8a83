// The row builder, thread identity and the sender-decision mark, on a real
// store: each case states the stored rows it needs and the answer.
#include <gtest/gtest.h>

#include <map>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/decisions.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::ingest {
namespace {

using mailprovider::ProviderMessage;

// The fixed clock handed to the code under test; a timestamp equal to it means that neither time
// in the message could be read.
const TimePoint kNow = *ParseRFC3339("2025-06-01T12:00:00Z");

db::Folder FolderOf(int64_t id, const std::string& name, const std::optional<std::string>& type) {
  db::Folder f;
  f.ID = id;
  f.RemoteName = name;
  f.FolderType = type;
  return f;
}

TEST(BuildEmailDBTest, UIDFromTheProviderID) {
  // The UID is the number after the single colon. No colon, a second colon, a non-digit or nothing
  // after the colon all give 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"1234:567", 567}, {"567", 0}, {"a:b:c", 0}, {"1234:5x7", 0}, {"1234:", 0},
  };
  for (const auto& [id, uid] : cases) {
    ProviderMessage m;
    m.MessageID = id;
    EXPECT_EQ(sync::folders::BuildEmailDB(1, FolderOf(2, "INBOX", "inbox"), m, kNow).UID, uid) << id;
  }
}

// The cases pin an order of trust: a received time in RFC 3339 form, then the date in either form,
// then a received time in mail or server form, and last the clock. Results are in UTC, so 10:00 at
// +02:00 is stored as 08:00Z.
TEST(BuildEmailDBTest, TimestampKeepsTheBestTimeTheMessageGives) {
  struct Case {
    const char* name;
    std::string received, date, want;
  };
  const Case cases[] = {
      {"received time in UTC", "2024-05-01T10:00:00+02:00", "2024-04-01T00:00:00Z", "2024-05-01T08:00:00Z"},
      {"date when nothing was received", "", "2024-04-30T09:00:00+00:00", "2024-04-30T09:00:00Z"},
      {"date when the received time is in mail form", "Wed, 01 May 2024 10:00:00 +0200", "2024-04-30T09:00:00Z",
       "2024-04-30T09:00:00Z"},
      {"date header in mail form", "garbage", "Tue, 30 Apr 2024 09:00:00 +0000", "2024-04-30T09:00:00Z"},
      {"received time in server form, no date", "01-May-2024 10:00:00 +0200", "", "2024-05-01T08:00:00Z"},
      {"received time in mail form, date unreadable", "Wed, 01 May 2024 10:00:00 +0200", "soon",
       "2024-05-01T08:00:00Z"},
      {"the clock when nothing reads", "garbage", "soon", "2025-06-01T12:00:00Z"},
      {"the clock when nothing is given", "", "", "2025-06-01T12:00:00Z"},
  };
  for (const Case& c : cases) {
    ProviderMessage m;
    m.ReceivedAt = c.received;
    m.Date = c.date;
    EXPECT_EQ(sync::folders::BuildEmailDB(1, FolderOf(2, "INBOX", "inbox"), m, kNow).Timestamp, c.want) << c.name;
  }
}

TEST(BuildEmailDBTest, ColumnsOfAPlainMessage) {
  ProviderMessage m;
  m.MessageID = "7:9";
  m.IsSeen = false;
  m.ListUnsubscribe = "  <mailto:u@example.com> ";
  m.Precedence = "   ";
  // The folder type is given with spaces and capitals on purpose: it must still be recognised as
  // Sent, which overrides IsSeen = false.
  db::EmailDB sent = sync::folders::BuildEmailDB(1, FolderOf(3, "Sent", " SENT "), m, kNow);
  EXPECT_TRUE(sent.IsRead) << "a Sent copy is read whatever the server says";
  EXPECT_EQ(sent.Labels, "[\"Sent\"]");
  // Absent lists differ by column: Cc and References become an empty JSON array, while To stays
  // unset.
  EXPECT_EQ(sent.CcAddrs, "[]");
  EXPECT_EQ(sent.References, "[]");
  EXPECT_FALSE(sent.ToAddrs.has_value());
  EXPECT_FALSE(sent.MessageID.has_value());
  // Header values are trimmed, and one that is only spaces, like Precedence here, is stored as
  // unset rather than as an empty string.
  EXPECT_EQ(sent.ListUnsubscribe, "<mailto:u@example.com>");
  EXPECT_FALSE(sent.Precedence.has_value());
  EXPECT_EQ(sent.ID.size(), 32u);

  // The same message in a folder without name or type: IsSeen now decides the read flag, and no
  // label is made from the empty name.
  db::EmailDB unnamed = sync::folders::BuildEmailDB(1, FolderOf(4, "", std::nullopt), m, kNow);
  EXPECT_FALSE(unnamed.IsRead);
  EXPECT_EQ(unnamed.Labels, "[]");
}

// The cases fix which thread wins when rows of one batch are linked. A thread found through a
// stored ancestor or Gmail thread comes first, and a root's before a reply's. Failing that, the
// root's own thread is kept, even if it came from a subject match, while a reply's subject match
// gives way.
TEST(JoinThreadsWithinBatchTest, WhichThreadAConversationKeeps) {
  using R = ThreadRule;
  // One batch row as the earlier steps would leave it: parent holds zero or more ids separated by
  // spaces, and thread and rule are what was assigned before joining.
  struct Row {
    std::string id, parent, thread;
    R rule;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a subject match below a root does not pull it away",
       {{"root", "", "root", R::kStarted}, {"reply", "root", "T-old-subject", R::kSubject}},
       {"root", "root"}},
      {"a root matched by subject keeps its thread",
       {{"reply2", "reply1", "reply2", R::kStarted}, {"reply1", "", "T-subject", R::kSubject}},
       {"T-subject", "T-subject"}},
      {"a stored ancestor anywhere wins",
       {{"root", "", "root", R::kStarted}, {"reply", "root", "T-stored", R::kAncestor}},
       {"T-stored", "T-stored"}},
      {"a root's stored thread before a reply's",
       {{"reply", "root", "T-b", R::kAncestor}, {"root", "", "T-a", R::kGmailThread}},
       {"T-a", "T-a"}},
      {"two started roots: the first in batch order",
       {{"b", "", "b", R::kStarted}, {"a", "", "a", R::kStarted}, {"join", "a b", "join", R::kStarted}},
       {"b", "b", "b"}},
      {"unrelated rows keep their own",
       {{"x", "", "x", R::kStarted}, {"y", "elsewhere", "T-y", R::kAncestor}},
       {"x", "T-y"}},
  };
  for (const Case& c : cases) {
    Rows rows;
    std::vector<ThreadRule> rules;
    for (const Row& r : c.rows) {
      db::EmailDB e;
      e.ID = r.id;
      // The row id doubles as the Message-ID, so a parent can be named by the same short id.
      e.MessageID = r.id;
      e.ThreadID = r.thread;
      std::vector<std::string> parents;
      // Splits the parent list at spaces: "a b" yields "a" with the next start at 2, then "b",
      // where no space is left and the loop ends.
      for (size_t at = 0; at < r.parent.size();) {
        size_t sp = r.parent.find(' ', at);
        parents.push_back(r.parent.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        at = sp == std::string::npos ? r.parent.size() : sp + 1;
      }
      // A sole parent is given in both In-Reply-To and References. Two parents go in References
      // only, so the "join" row links its two roots through that field alone.
      if (parents.size() == 1) e.InReplyTo = parents[0];
      e.References = DumpJSONTexts(parents);
      rows.push_back(e);
      rules.push_back(r.rule);
    }
    joinThreadsWithinBatch(rows, rules);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r.ThreadID.value_or(""));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

class ThreadIdentityTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    // translateAndCategorize needs the full account record, not just its id, because the tabs are
    // loaded by group.
    auto acc = db::GetAccount(db(), account_);
    ASSERT_OK(acc);
    account_rec_ = *acc;
    folder_ = FolderOf(inbox_, "INBOX", "inbox");
  }
  // Translates without storing anything; tests that look at stored threads write the returned rows
  // themselves.
  Rows Translate(const Messages& ms, bool live = false) {
    return translateAndCategorize(db(), account_rec_, ms, live, folder_, kNow);
  }

  db::Account account_rec_;
  db::Folder folder_;
};

// All cases travel in one batch, yet none names another's Message-ID, so joining within the batch
// changes nothing and each answer comes from the stored rows or the message itself.
TEST_F(ThreadIdentityTest, RulesInOrder) {
  Insert({.id = "a", .message_id = "a@x", .thread_id = "T-A", .subject = "Other"});
  Insert({.id = "b", .message_id = "b@x", .thread_id = "T-B", .subject = "Other"});
  Insert({.id = "g", .message_id = "g@x", .thread_id = "T-G", .gmail_thread_id = "G1", .subject = "Other"});
  Insert({.id = "root",
          .message_id = "root@x",
          .thread_id = "T-ROOT",
          .subject = "Launch Plan",
          .timestamp = "2024-01-01T00:00:00Z"});
  // Has the same subject as "root" apart from case and the reply prefix, but is a month younger.
  // Without it the subject case could not show that the oldest match is taken.
  Insert({.id = "late",
          .message_id = "late@x",
          .thread_id = "T-LATE",
          .subject = "re: launch plan",
          .timestamp = "2024-02-01T00:00:00Z"});

  struct Case {
    const char* name;
    std::string message_id, in_reply_to, gmail_thread, subject;
    std::vector<std::string> references;
    std::string want;  // "<row id>" for the row's own id
  };
  // References are searched from the end for a stored message: in {"b@x", "gone@x"} the last one
  // is not stored, so b@x decides. Entries are trimmed, so " b@x " still matches. A Gmail thread
  // not yet stored gets the id "gm-" plus its Gmail id.
  const Case cases[] = {
      {"stored parent by In-Reply-To", "r1@x", "a@x", "", "Other", {}, "T-A"},
      {"References when the parent is not stored", "r2@x", "gone@x", "", "Other", {"b@x", "gone@x"}, "T-B"},
      {"the last stored reference wins", "r3@x", "", "", "Other", {"a@x", " b@x "}, "T-B"},
      {"stored Gmail thread before ancestors", "r4@x", "a@x", "G1", "Other", {}, "T-G"},
      {"new Gmail thread: never by subject", "r5@x", "", "G9", "Re: Other", {}, "gm-G9"},
      {"reply joins the oldest root by subject", "r6@x", "", "", "Re: [team] Launch  Plan", {}, "T-ROOT"},
      {"a subject without a reply prefix starts a thread", "r7@x", "", "", "Launch plan", {}, "r7@x"},
      {"nothing known: own Message-ID", "r8@x", "nowhere@x", "", "Fresh", {"nowhere@x"}, "r8@x"},
      {"no Message-ID: own row id", "", "", "", "Fresh", {}, "<row id>"},
  };
  Messages ms;
  for (const Case& c : cases) {
    ProviderMessage m;
    m.MessageID = "1:" + std::to_string(ms.size() + 1);
    m.RFCMessageID = c.message_id;
    m.InReplyTo = c.in_reply_to;
    m.References = c.references;
    m.GmailThreadID = c.gmail_thread;
    m.Subject = c.subject;
    m.FromEmail = "someone@example.org";
    ms.push_back(m);
  }
  Rows rows = Translate(ms);
  ASSERT_EQ(rows.size(), ms.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The row id is made during translation, so the placeholder can be replaced only now.
    std::string want = cases[i].want == "<row id>" ? rows[i].ID : cases[i].want;
    EXPECT_EQ(rows[i].ThreadID.value_or("<none>"), want) << cases[i].name;
    // The parent's id is kept on the row even when that parent is not stored, as with "gone@x", so
    // that a later arrival can still be matched to it.
    EXPECT_EQ(rows[i].InReplyTo.value_or(""), cases[i].in_reply_to) << cases[i].name;
  }
}

TEST_F(ThreadIdentityTest, RepliesStoredWithTheirParentsAreHealedIntoOneThread) {
  // A chain root <- r1 <- r2, r3 answering r1 and r4 naming its parents in
  // References only, arriving in one batch in each order a server may list.
  auto msg = [](const std::string& id, const std::string& parent, std::vector<std::string> refs) {
    ProviderMessage m;
    // Builds a distinct provider id from the length of the id and the character code of its second
    // letter: "r1@x" gives "1:449" and "root@x" gives "1:6111".
    m.MessageID = "1:" + std::to_string(id.size()) + std::to_string(id[1]);
    m.RFCMessageID = id;
    m.InReplyTo = parent;
    m.References = std::move(refs);
    m.Subject = parent.empty() ? "Plans" : "Re: Plans";
    return m;
  };
  const ProviderMessage root = msg("root@x", "", {});
  const ProviderMessage r1 = msg("r1@x", "root@x", {"root@x"});
  const ProviderMessage r2 = msg("r2@x", "r1@x", {"root@x", "r1@x"});
  const ProviderMessage r3 = msg("r3@x", "r1@x", {});
  const ProviderMessage r4 = msg("r4@x", "", {"root@x", "r1@x", "r3@x"});  // References alone
  const std::vector<Messages> orders = {
      {root, r1, r2, r3, r4}, {r4, r3, r2, r1, root}, {r1, root, r3, r4, r2}, {r2, r4, root, r1, r3}};
  for (const Messages& batch : orders) {
    // Each order starts from an empty store; otherwise the rows of the previous order would be
    // found as stored ancestors and hide a fault in this one.
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    Rows rows = Translate(batch);
    std::string order;
    for (const auto& m : batch) order += m.RFCMessageID + " ";
    // The heal changes rows that are already in the store, so the batch has to be written first.
    ASSERT_OK(db::BulkUpsertEmails(db(), rows));
    healOrphanedDescendantsForBatch(Context(), db(), account_, rows);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT thread_id) FROM emails"), 1) << order;
    // The count above shows a single thread; this one shows that it is the root's and that all
    // five messages were stored.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE thread_id = 'root@x'"), 5) << order;
  }
}

TEST_F(ThreadIdentityTest, RepliesStoredBatchesBeforeTheirParentsEndInTheirThread) {
  // Two conversations, A (a chain four deep with a branch) and B, listed
  // newest first as a history download stores them, split into batches in
  // ways that put replies batches before their parents (and a grandparent
  // before the parent between them).
  std::map<std::string, ProviderMessage> all;
  int uid = 0;
  auto add = [&](const std::string& id, const std::string& parent) {
    ProviderMessage m;
    m.MessageID = "1:" + std::to_string(++uid);
    m.RFCMessageID = id;
    m.InReplyTo = parent;
    // The parent is named in both fields; a root has neither.
    if (!parent.empty()) m.References = {parent};
    m.Subject = std::string(parent.empty() ? "" : "Re: ") + (id[0] == 'a' ? "Budget" : "Offsite");
    // The first letter picks the conversation and with it the subject. The two subjects differ, so
    // a match by subject cannot mix A with B.
    all[id] = m;
  };
  add("a0@x", "");
  add("a1@x", "a0@x");
  add("a2@x", "a1@x");
  add("a3@x", "a2@x");
  add("ab@x", "a1@x");
  add("b0@x", "");
  add("b1@x", "b0@x");
  add("b2@x", "b1@x");
  using Split = std::vector<std::vector<std::string>>;
  // The first split stores each reply in an earlier batch than its parent. The second puts one
  // message in each batch, so there is nothing to join inside a batch and the links must come from
  // the store. The third stores a3 and a1 together before a2, the message between them.
  const Split splits[] = {
      {{"a3@x", "b2@x"}, {"a2@x", "ab@x", "b1@x"}, {"a1@x", "b0@x"}, {"a0@x"}},
      {{"a3@x"}, {"b2@x"}, {"a2@x"}, {"ab@x"}, {"b1@x"}, {"a1@x"}, {"b0@x"}, {"a0@x"}},
      {{"a3@x", "a1@x", "b2@x"}, {"a2@x", "b0@x", "ab@x"}, {"a0@x", "b1@x"}},
  };
  for (const Split& split : splits) {
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    std::string order;
    for (const auto& ids : split) {
      Messages batch;
      for (const auto& id : ids) batch.push_back(all.at(id));
      Rows rows = Translate(batch);
      ASSERT_OK(db::BulkUpsertEmails(db(), rows));
      // Runs after every batch, as each may bring the parent of replies stored earlier.
      healOrphanedDescendantsForBatch(Context(), db(), account_, rows);
      order += "[";
      for (const auto& id : ids) order += id + " ";
      order += "] ";
    }
    auto q = db().Query("SELECT message_id, thread_id FROM emails ORDER BY message_id");
    ASSERT_OK(q);
    int seen = 0;
    while (q->Next()) {
      ++seen;
      // A root without a stored match takes its own Message-ID as thread, so each conversation
      // must end under the id of a0 or b0.
      const std::string want = q->Text(0)[0] == 'a' ? "a0@x" : "b0@x";
      EXPECT_EQ(q->Text(1), want) << q->Text(0) << " after " << order;
    }
    // Five messages of A and three of B; without this count, missing rows would pass the loop
    // unnoticed.
    EXPECT_EQ(seen, 8) << order;
  }
}

TEST_F(ThreadIdentityTest, StoredRepliesJoinAParentThatArrivesLater) {
  // The child was stored before its parent and so has a thread of its own; the grandchild joined
  // that thread. The heal must move both, although only the child names the late parent.
  Insert({.id = "child", .message_id = "child@x", .in_reply_to = "late@x", .thread_id = "child@x"});
  Insert({.id = "grandchild", .message_id = "gc@x", .in_reply_to = "child@x", .thread_id = "child@x"});
  Insert({.id = "deleted", .message_id = "del@x", .in_reply_to = "late@x", .thread_id = "del@x", .deleted = true});
  ProviderMessage parent;
  parent.MessageID = "1:1";
  parent.RFCMessageID = "late@x";
  parent.Subject = "Late";
  ProviderMessage unrelated;
  unrelated.MessageID = "1:2";
  unrelated.RFCMessageID = "alone@x";
  unrelated.Subject = "Alone";
  // The unrelated message comes first, so the heal has to look past a row that has no waiting
  // replies.
  Rows rows = Translate({unrelated, parent});
  ASSERT_OK(db::BulkUpsertEmails(db(), rows));
  healOrphanedDescendantsForBatch(Context(), db(), account_, rows);
  EXPECT_EQ(Thread("child"), "late@x");
  EXPECT_EQ(Thread("grandchild"), "late@x");
  EXPECT_EQ(Thread("deleted"), "del@x") << "deleted rows stay where they were";
}

// The stored decisions cover each way out: an allowed sender, a domain trusted through a "feed"
// sender, a public domain that earns no trust from one, and a blocked sender.
TEST_F(ThreadIdentityTest, LiveArrivalsMarkUndecidedSendersOnly) {
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "friend@example.org", "allow", "user"));
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "news@acme.test", "feed", "user"));
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "pal@gmail.com", "feed", "user"));
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "spam@bad.test", "block", "user"));
  struct Case {
    const char* sender;
    bool marked;
  };
  const Case cases[] = {
      {"Friend@Example.org", false},  // allowed
      {"sales@acme.test", false},     // a domain some "feed" sender trusts
      {"stranger@gmail.com", true},   // a public domain is never trusted
      {"spam@bad.test", false},       // decided, even if blocked
      {"new@elsewhere.test", true},   // nobody decided
      {"", false},                    // no sender
  };
  Messages ms;
  for (const Case& c : cases) {
    ProviderMessage m;
    m.MessageID = "1:" + std::to_string(ms.size() + 1);
    m.FromEmail = c.sender;
    m.Subject = "Hello there";
    ms.push_back(m);
  }
  Rows live = Translate(ms, true);
  // The same messages translated as a seeding batch. Translate stores nothing, so the first run
  // cannot affect this one.
  Rows seeded = Translate(ms, false);
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(live[i].NeedsSenderDecision.value_or(false), cases[i].marked) << cases[i].sender;
    // The field must be unset, not merely false.
    EXPECT_FALSE(seeded[i].NeedsSenderDecision.has_value()) << "seeding never marks: " << cases[i].sender;
  }
}

// Calls senderAwaitsDecision with lookups filled by hand, so each rule can be tried alone, without
// the batch read.
TEST_F(ThreadIdentityTest, SenderDecisionRulesBeforeThePreferenceRow) {
  BatchLookups l;
  l.decisions_loaded = false;  // every sender that passes the rules is asked for itself
  l.trusted_domains = {"acme.test"};
  l.allowed = {"friend@example.org"};
  // The only stored preference here. The last two cases differ just in their sender, so this row
  // alone accounts for their different answers.
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "known@elsewhere.test", "block", "user"));
  db::EmailDB code;
  code.Subject = "Your verification code is 482913";
  // If the subject were not recognised as a security code, the case that uses it would test
  // nothing, so the test stops here.
  ASSERT_TRUE(tabs::IsSecurityCodeMail(code)) << "fixture: a security-code subject";

  struct Case {
    const char* name;
    std::string sender, tab, subject;
    bool awaits;
  };
  const Case cases[] = {
      {"custom tab", "new@elsewhere.test", "receipts", "Hello", false},
      {"built-in tab is no exemption", "new@elsewhere.test", "Feed", "Hello", true},
      {"security code", "new@elsewhere.test", "", code.Subject, false},
      {"trusted domain", "x@acme.test", "", "Hello", false},
      {"allowed, any case", " FRIEND@example.org", "", "Hello", false},
      {"a preference row exists", "known@elsewhere.test", "", "Hello", false},
      {"no row", "new@elsewhere.test", "", "Hello", true},
  };
  for (const Case& c : cases) {
    db::EmailDB row;
    row.SenderEmail = c.sender;
    row.Subject = c.subject;
    // An empty tab in the table means that no tab was set on the row.
    if (!c.tab.empty()) row.SplitInboxID = c.tab;
    EXPECT_EQ(senderAwaitsDecision(db(), account_, l, row), c.awaits) << c.name;
  }
}

}  // namespace
}  // namespace kestiva::services::ingest
