#include "core/db/views/fts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/assert_ok.h"
#include "core/base/log.h"
#include "core/db/open.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

class FTSTest : public MailStoreTest {
 protected:
  void SetBody(const std::string& id, const std::string& text, const std::string& md = "") {
    auto r = db().Exec(
        "INSERT INTO email_bodies (email_id, content, content_html, content_md) VALUES (?, ?, '', ?) "
        "ON CONFLICT(email_id) DO UPDATE SET content = excluded.content, content_md = excluded.content_md",
        {id, text, md});
    ASSERT_OK(r);
  }
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::vector<std::string> Ids(const FTSQuery& q) {
    auto r = RunFTSSearch(db(), q);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (r) {
      for (auto& h : *r) out.push_back(h.Email.ID);
    }
    return out;
  }
  std::vector<std::string> Match(const std::string& expr) {
    FTSQuery q;
    q.MatchExpr = expr;
    return Ids(q);
  }
  // The engine's own consistency check of the external-content index.
  void ExpectIntegrity() {
    auto r = db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_OK(r);
  }
  int64_t FeedSeq() { return Count("SELECT next_seq FROM email_feed_state WHERE id = 1"); }
  void Reopen() {
    ASSERT_FALSE(db_->Close());
    db_.reset();
    auto opened = OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
  }
};

using Strings = std::vector<std::string>;

TEST(SanitizeFTSTerm, KeepsLettersAndDigitsOfAnyScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"O'Brien & Co.", "O Brien Co"},
      {"  !!-- ** \"\" ", ""},
      {"", ""},
      {"café-crème", "café crème"},
      {"Привет, мир 42", "Привет мир 42"},
      {"subject:foo -bar NEAR(x)", "subject foo bar NEAR x"},
      {"日本語テキスト", "日本語テキスト"},
      {"a\xff" "b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFTSTerm(c.in), c.want) << c.in;
}

TEST_F(FTSTest, TriggersFollowMessagesAndBodies) {
  Insert({.id = "m1", .subject = "Quarterly report", .sender = "ann@example.com"});
  Insert({.id = "m2", .subject = "Lunch", .sender = "bob@example.com"});
  EXPECT_EQ(Match("quarterly"), Strings{"m1"});
  EXPECT_EQ(Match("sender_email:bob"), Strings{"m2"});

  // A body written after the message makes it findable by body words; the
  // derived text wins over the plain part.
  SetBody("m2", "plain words", "derived zanzibar words");
  EXPECT_EQ(Match("zanzibar"), Strings{"m2"});
  EXPECT_TRUE(Match("plain").empty());

  // Labels and recipients re-index; read flags do not touch the index.
  Exec("UPDATE emails SET labels = '[\"Receipts\"]', to_addrs = '[\"carol@example.org\"]' WHERE id = 'm1'");
  EXPECT_EQ(Match("labels:receipts"), Strings{"m1"});
  EXPECT_EQ(Match("carol"), Strings{"m1"});
  Exec("UPDATE emails SET is_read = 1 WHERE id = 'm1'");
  ExpectIntegrity();

  // Diacritics fold.
  Exec("UPDATE emails SET subject = 'Réunion à Zürich' WHERE id = 'm2'");
  EXPECT_EQ(Match("zurich"), Strings{"m2"});

  Exec("DELETE FROM emails WHERE id = 'm2'");
  EXPECT_TRUE(Match("zanzibar").empty());
  ExpectIntegrity();
}

TEST_F(FTSTest, BodyRemovalKeepsIndexConsistent) {
  Insert({.id = "m1", .subject = "Trip"});
  SetBody("m1", "itinerary for lisbon");
  ExpectIntegrity();
  // Pruning a body drops its words from the index...
  Exec("DELETE FROM email_bodies WHERE email_id = 'm1'");
  ExpectIntegrity();
  EXPECT_TRUE(Match("lisbon").empty());
  EXPECT_EQ(Match("trip"), Strings{"m1"});
  // ...and fetching it again puts them back, still consistent.
  SetBody("m1", "itinerary for porto");
  ExpectIntegrity();
  EXPECT_EQ(Match("porto"), Strings{"m1"});
  // Deleting the message cascades to the body.
  Exec("DELETE FROM emails WHERE id = 'm1'");
  ExpectIntegrity();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails_fts_docsize"), 0);
}

TEST_F(FTSTest, IdenticalBodyMovesNeitherIndexNorFeed) {
  Insert({.id = "m1", .subject = "Hi", .timestamp = "2099-01-01T00:00:00Z"});
  SetBody("m1", "same words");
  int64_t seq = FeedSeq();
  int64_t segs = Count("SELECT COUNT(*) FROM emails_fts_data");
  SetBody("m1", "same words");
  EXPECT_EQ(FeedSeq(), seq);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails_fts_data"), segs);
  SetBody("m1", "new words");
  EXPECT_GT(FeedSeq(), seq);
  ExpectIntegrity();
}

TEST_F(FTSTest, FlatSearchFiltersRanksAndHighlights) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t spam = AddFolder(account_, "Junk", "spam");
  NewAccountGroup ng;
  ng.Name = "Work";
  auto g2 = CreateAccountGroup(db(), ng);
  ASSERT_TRUE(g2);
  int64_t other = AddAccount("me@work.example", g2->ID);
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");

  Insert({.id = "old", .subject = "invoice invoice invoice", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "new", .subject = "re: the invoice", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "gone", .subject = "invoice", .deleted = true});
  Insert({.id = "bin", .folder = trash, .subject = "invoice"});
  Insert({.id = "junk", .folder = spam, .subject = "invoice"});
  Insert({.id = "work", .account = other, .folder = other_inbox, .subject = "invoice",
          .timestamp = "2024-02-01T00:00:00Z"});

  FTSQuery q;
  q.MatchExpr = "invoice";
  EXPECT_EQ(Ids(q), (Strings{"new", "work", "old"}));  // newest first without ranks
  q.IncludeRanks = true;
  auto ranked = RunFTSSearch(db(), q);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 3u);
  EXPECT_EQ((*ranked)[0].Email.ID, "old");  // best bm25 first
  EXPECT_LT((*ranked)[0].Rank, 0.0);
  EXPECT_EQ((*ranked)[0].ThreadCount, 1);
  for (const auto& h : *ranked) {
    if (h.Email.ID == "new") {
      EXPECT_EQ(h.HighlightedSubject, "re: the <mark>invoice</mark>");
    }
  }

  q.IncludeRanks = false;
  q.GroupID = group_;
  EXPECT_EQ(Ids(q), (Strings{"new", "old"}));
  q.GroupID = 0;  // all groups
  q.IncludeTrash = true;
  q.IncludeSpam = true;
  EXPECT_EQ(Ids(q).size(), 5u);
  q.ExtraWhere = "e.account_id = ?";
  q.ExtraArgs = {other};
  EXPECT_EQ(Ids(q), Strings{"work"});
  q.ExtraWhere = "";  // arguments without a condition are ignored
  EXPECT_EQ(Ids(q).size(), 5u);

  // No match expression: live mail outside trash and spam, newest first.
  FTSQuery all;
  all.Limit = 0;
  EXPECT_EQ(Ids(all), (Strings{"new", "work", "old"}));
  all.Limit = 1;
  all.Offset = 1;
  EXPECT_EQ(Ids(all), Strings{"work"});
}

TEST_F(FTSTest, SnippetsEscapeMailTextBeforeMarking) {
  Insert({.id = "m1", .subject = "<script>alert(1)</script> & payroll"});
  SetBody("m1", "see <img src=x onerror=alert(2)> payroll \"details\"");
  FTSQuery q;
  q.MatchExpr = "payroll";
  q.IncludeRanks = true;
  auto r = RunFTSSearch(db(), q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].HighlightedSubject, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; <mark>payroll</mark>");
  EXPECT_EQ((*r)[0].Snippet.find("<img"), std::string::npos);
  EXPECT_NE((*r)[0].Snippet.find("<mark>payroll</mark>"), std::string::npos);
}

TEST_F(FTSTest, ThreadedSearchGivesOneHitPerConversation) {
  int64_t all_mail = AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  // One message stored twice (inbox and all-mail) plus a reply.
  Insert({.id = "a1", .message_id = "<a@x>", .thread_id = "<a@x>", .split_inbox_id = "imbox",
          .subject = "budget", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a2", .folder = all_mail, .message_id = "<a@x>", .thread_id = "<a@x>", .subject = "budget",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a3", .message_id = "<b@x>", .thread_id = "<a@x>", .subject = "re: budget",
          .timestamp = "2024-01-02T00:00:00Z"});
  // Messages without a thread are their own conversations.
  Insert({.id = "n1", .subject = "budget alone", .timestamp = "2023-12-01T00:00:00Z"});
  Insert({.id = "n2", .subject = "budget again", .timestamp = "2023-11-01T00:00:00Z"});

  FTSQuery q;
  q.MatchExpr = "budget";
  EXPECT_EQ(Ids(q).size(), 5u);  // flat: every row
  q.Threaded = true;
  auto r = RunFTSSearch(db(), q);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Email.ID, "a3");
  EXPECT_EQ((*r)[0].ThreadCount, 2);  // two messages, three rows
  EXPECT_LT((*r)[0].Rank, 0.0);       // ranked even without highlights
  EXPECT_EQ((*r)[0].HighlightedSubject, "");
  EXPECT_EQ((*r)[1].Email.ID, "n1");
  EXPECT_EQ((*r)[2].Email.ID, "n2");

  // Only the copies match: the tabbed one represents the message.
  q.MatchExpr = "budget NOT re";
  q.ExtraWhere = "e.id IN ('a1', 'a2')";
  r = RunFTSSearch(db(), q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ThreadCount, 1);
  EXPECT_EQ((*r)[0].Email.ID, "a1");
}

TEST_F(FTSTest, SearchEmailsTakesEveryWordLiterally) {
  Insert({.id = "m1", .subject = "e-commerce newsletter"});
  Insert({.id = "m2", .subject = "commercial"});
  Insert({.id = "or", .subject = "salt or pepper"});
  Insert({.id = "and", .subject = "rock and roll"});
  Insert({.id = "not", .subject = "not now"});
  Insert({.id = "near", .subject = "near miss"});
  Insert({.id = "pepper", .subject = "pepper only"});
  struct Case {
    const char* text;
    Strings want;
  } cases[] = {
      // Two words joined by a hyphen: both words, the second as a prefix.
      {"e-comm", {"m1"}},
      // Operator words are search words, in any case and any position.
      {"salt OR pepper", {"or"}},
      {"rock AND", {"and"}},
      {"NOT now", {"not"}},
      {"NEAR miss", {"near"}},
      {"OR", {"or"}},
      {"pepp", {"pepper", "or"}},
      // No word at all finds nothing instead of failing on a bare prefix.
      {"", {}},
      {"   ", {}},
      {"!!!", {}},
  };
  for (const Case& c : cases) {
    auto r = SearchEmails(db(), c.text);
    ASSERT_OK(r) << c.text;
    Strings got;
    for (const Email& e : *r) got.push_back(e.ID);
    std::sort(got.begin(), got.end());
    Strings want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
}

TEST_F(FTSTest, SearchTermsReachTheLogOnlyUnderDebug) {
  Insert({.id = "m1", .subject = "secretproject"});
  std::string logged;
  SetLogWriter([&](std::string_view line) { logged += line; });
  ::unsetenv("KESTIVA_DEBUG");
  ASSERT_TRUE(SearchEmails(db(), "secretproject"));
  EXPECT_EQ(logged.find("secretproject"), std::string::npos);
  ::setenv("KESTIVA_DEBUG", "1", 1);
  ASSERT_TRUE(SearchEmails(db(), "secretproject"));
  ::unsetenv("KESTIVA_DEBUG");
  SetLogWriter(nullptr);
  EXPECT_NE(logged.find("FTS query: "), std::string::npos);
  EXPECT_NE(logged.find("\"secretproject\"*"), std::string::npos);
}

TEST_F(FTSTest, ExistingProviderMessageIDsChunks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1700; ++i) ids.push_back("p" + std::to_string(i));
  Insert({.id = "m1", .provider_message_id = "p5"});
  Insert({.id = "m2", .provider_message_id = "p1650", .deleted = true});
  Insert({.id = "m3", .folder = AddFolder(account_, "Other", std::nullopt), .provider_message_id = "p7"});
  auto r = ExistingProviderMessageIDs(db(), account_, inbox_, ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::unordered_set<std::string>{"p5", "p1650"}));
  auto none = ExistingProviderMessageIDs(db(), account_, inbox_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FTSTest, CorruptIndexIsRepairedAtNextOpen) {
  for (int i = 0; i < 5; ++i) Insert({.id = "m" + std::to_string(i), .subject = "account notice " + std::to_string(i)});
  // A 'delete' with values that were never indexed corrupts the postings.
  Exec("INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, "
       "labels) SELECT 'delete', rowid, 'bogus words', '', '', '', '', '', '' FROM emails WHERE id = 'm1'");
  ASSERT_FALSE(db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)"));
  Reopen();
  ExpectIntegrity();
  EXPECT_EQ(Match("notice").size(), 5u);
}

TEST_F(FTSTest, EmptiedIndexIsRebuiltAndOldLayoutReplacedAtNextOpen) {
  Insert({.id = "m1", .subject = "account statement"});
  Exec("INSERT INTO emails_fts(emails_fts) VALUES ('delete-all')");
  Reopen();
  EXPECT_EQ(Match("statement"), Strings{"m1"});

  // An index of an older column layout is re-created and refilled.
  Exec("DROP TABLE emails_fts");
  Exec("CREATE VIRTUAL TABLE emails_fts USING fts5(subject, sender_name, sender_email, preview, body, "
       "content = 'emails_fts_src', content_rowid = 'rowid')");
  Reopen();
  EXPECT_EQ(Match("labels:x OR statement"), Strings{"m1"});
  ExpectIntegrity();
}

}  // namespace
}  // namespace kestiva::db
