#include "core/db/views/fts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "core/base/assert_ok.h"
#include "core/base/debug.h"
#include "core/base/log.h"
#include "core/db/open.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/db/views/internal.h"

namespace kestiva::db {
namespace {

// One ranked hit as compared across search paths.
struct Hit {
  std::string id;
  double rank;
  std::string subject, snippet;
  bool operator==(const Hit&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "{" << h.id << " " << h.rank << " " << h.subject << " | " << h.snippet << "}";
  }
};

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
  // The full ordering of a ranked search, with highlights and snippets
  // made per page row by a second match, as search pages used to be built.
  std::vector<Hit> FullOrdering(const FTSQuery& q) {
    std::string where = "COALESCE(e.is_deleted, 0) = 0 AND emails_fts MATCH ?";
    Args args{q.MatchExpr};
    if (!q.ExtraWhere.empty()) {
      where += " AND (" + q.ExtraWhere + ")";
      args.insert(args.end(), q.ExtraArgs.begin(), q.ExtraArgs.end());
    }
    if (q.GroupID) {
      where += " AND e.account_id IN (SELECT id FROM accounts WHERE group_id = ?)";
      args.push_back(*q.GroupID);
    }
    where += " AND e.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam'))";
    args.push_back(q.Limit < 1 ? 50 : q.Limit);
    args.push_back(q.Offset);
    args.push_back(q.MatchExpr);
    auto rows = db().Query(
        "WITH page AS (SELECT e.rowid AS rid, bm25(emails_fts) AS rnk, e.timestamp AS ts, e.uid AS uid "
        "FROM emails e JOIN emails_fts ON emails_fts.rowid = e.rowid WHERE " +
            where +
            " ORDER BY rnk, ts DESC, uid DESC LIMIT ? OFFSET ?) "
            "SELECT e.id, p.rnk, highlight(emails_fts, 0, '<mark>', '</mark>'), "
            "snippet(emails_fts, -1, '<mark>', '</mark>', '…', 32) FROM page p "
            "CROSS JOIN emails e ON e.rowid = p.rid CROSS JOIN emails_fts ON emails_fts.rowid = p.rid "
            "WHERE emails_fts MATCH ? ORDER BY p.rnk, p.ts DESC, p.uid DESC",
        args);
    EXPECT_OK(rows);
    std::vector<Hit> out;
    while (rows && rows->Next()) out.push_back({rows->Text(0), rows->Double(1), rows->Text(2), rows->Text(3)});
    return out;
  }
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
      {"a\xff"
       "b",
       "a b"},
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
  Insert({.id = "work",
          .account = other,
          .folder = other_inbox,
          .subject = "invoice",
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

TEST_F(FTSTest, MarkersInMailTextCannotUnbalanceTheMarks) {
  // The text itself holds the bytes the engine uses as match markers; the
  // result still has one open and one close per mark and nothing else.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"pay\x03roll and \x02 payroll", "payroll and <mark> payroll</mark>"},
      {"payroll \x02 tail", "<mark>payroll</mark> <mark> tail</mark>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "m" + std::to_string(n++);
    Insert({.id = id, .subject = "x"});
    SetBody(id, c.body);
    FTSQuery q;
    q.MatchExpr = "payroll";
    q.IncludeRanks = true;
    q.ExtraWhere = "e.id = ?";
    q.ExtraArgs = {id};
    auto r = RunFTSSearch(db(), q);
    ASSERT_OK(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Snippet, c.want) << c.body;
  }
}

// The ranked page read from the index's rank order must be the page of the
// full ordering (rank, newest, highest uid) with the same marks: the rows
// of equal rank are many here, stored in an order unrelated to their age,
// and the page boundaries fall inside the runs of ties.
TEST_F(FTSTest, RankedPageEqualsTheFullOrderingAcrossTies) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  int64_t spam = AddFolder(account_, "Junk", "spam");
  NewAccountGroup ng;
  ng.Name = "Work";
  auto g2 = CreateAccountGroup(db(), ng);
  ASSERT_OK(g2);
  int64_t other = AddAccount("me@work.example", g2->ID);
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");

  struct Copy {
    const char* ts;
    int64_t uid;
    bool read;
  };
  // Identical messages rank equal. Within a run: stored oldest first, with
  // uids that disagree with the storage order, and equal times that only
  // the uid orders.
  const Copy copies[] = {{"2024-01-01T00:00:00Z", 50, false}, {"2024-03-01T00:00:00Z", 20, true},
                         {"2024-03-01T00:00:00Z", 70, false}, {"2024-05-01T00:00:00Z", 10, false},
                         {"2024-05-01T00:00:00Z", 90, true},  {"2024-05-01T00:00:00Z", 30, false},
                         {"2024-07-01T00:00:00Z", 60, false}};
  struct Run {
    const char* name;
    const char* subject;
    const char* body;
  };
  const Run runs[] = {
      {"weekly", "weekly report", "numbers for the weekly report are attached"},
      {"double", "report report summary", "report attached report"},
      {"plain", "status", "the quarterly report was filed by finance before the deadline"},
  };
  int64_t uid_base = 0;
  for (const Run& run : runs) {
    int n = 0;
    for (const Copy& c : copies) {
      std::string id = std::string(run.name) + std::to_string(n++);
      Insert({.id = id, .uid = uid_base + c.uid, .subject = run.subject, .timestamp = c.ts, .read = c.read});
      SetBody(id, run.body);
    }
    uid_base += 1000;
  }
  // Singletons of assorted lengths, and copies that the conditions drop.
  const char* lone[] = {"report", "a report on the report about reports", "final report of the year with figures",
                        "weekly digest report"};
  for (int i = 0; i < 4; ++i) {
    std::string id = "lone" + std::to_string(i);
    Insert({.id = id, .subject = lone[i], .timestamp = "2024-02-0" + std::to_string(i + 1) + "T00:00:00Z"});
  }
  Insert({.id = "gone", .subject = "weekly report", .timestamp = "2024-09-01T00:00:00Z", .deleted = true});
  Insert({.id = "bin", .folder = trash, .subject = "weekly report", .timestamp = "2024-09-01T00:00:00Z"});
  Insert({.id = "junk", .folder = spam, .subject = "weekly report", .timestamp = "2024-09-01T00:00:00Z"});
  Insert({.id = "work",
          .account = other,
          .folder = other_inbox,
          .subject = "weekly report",
          .timestamp = "2024-09-01T00:00:00Z"});
  for (const char* id : {"gone", "bin", "junk", "work"}) SetBody(id, runs[0].body);

  struct Variant {
    const char* match;
    const char* extra;
    bool group;
  } variants[] = {
      {"report", "", false},
      {"report*", "", true},
      {"\"weekly report\" OR summary", "", false},
      {"subject:report", "e.is_read = 0", false},
      {"report", "e.uid % 3 <> 0", true},
  };
  for (const Variant& v : variants) {
    for (int limit : {0, 1, 2, 3, 5, 7, 8}) {
      for (int offset : {0, 1, 2, 4, 6, 9, 13, 40}) {
        FTSQuery q;
        q.MatchExpr = v.match;
        q.ExtraWhere = v.extra;
        if (v.group) q.GroupID = group_;
        q.IncludeRanks = true;
        q.Limit = limit;
        q.Offset = offset;
        auto got = RunFTSSearch(db(), q);
        ASSERT_OK(got);
        std::vector<Hit> hits;
        for (const auto& h : *got) {
          EXPECT_EQ(h.ThreadCount, 1);
          hits.push_back({h.Email.ID, h.Rank, h.HighlightedSubject, h.Snippet});
        }
        std::vector<Hit> want = FullOrdering(q);
        ASSERT_EQ(hits, want) << v.match << " / " << v.extra << " limit " << limit << " offset " << offset;
      }
    }
  }
}

// A run of equal ranks far longer than the page (templated mail, a flood
// of one message) still gives the page of the full ordering.
TEST_F(FTSTest, RankedPageEqualsTheFullOrderingAcrossALongRunOfTies) {
  // Better-ranked singletons ahead of the run, the run itself with times
  // and uids in no relation to storage order, and worse ones after it.
  Insert({.id = "best", .subject = "prize prize prize", .timestamp = "2023-01-01T00:00:00Z"});
  Insert({.id = "good", .subject = "prize prize", .timestamp = "2023-01-02T00:00:00Z"});
  for (int i = 0; i < 180; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-%02d-01T00:00:00Z", 1 + (i * 7) % 12);
    Insert({.id = "run" + std::to_string(i),
            .uid = 5000 + (i * 37) % 180,
            .subject = "you won a prize",
            .timestamp = ts,
            .deleted = i % 17 == 0});
  }
  Insert({.id = "weak",
          .subject = "a long letter that mentions a prize only once among many words",
          .timestamp = "2025-01-01T00:00:00Z"});

  const std::pair<int, int> windows[] = {{1, 0},    {2, 0},    {5, 3},   {50, 0}, {50, 40},
                                         {20, 120}, {50, 150}, {500, 0}, {3, 200}};
  for (const auto& [limit, offset] : windows) {
    FTSQuery q;
    q.MatchExpr = "prize";
    q.IncludeRanks = true;
    q.Limit = limit;
    q.Offset = offset;
    auto got = RunFTSSearch(db(), q);
    ASSERT_OK(got);
    std::vector<Hit> hits;
    for (const auto& h : *got) hits.push_back({h.Email.ID, h.Rank, h.HighlightedSubject, h.Snippet});
    std::vector<Hit> want = FullOrdering(q);
    ASSERT_EQ(hits, want) << "limit " << limit << " offset " << offset;
  }
}

// The ranked statement must leave the ordering to the index: a sort of its
// own would score and join every hit before the first row came back.
TEST_F(FTSTest, RankedSearchReadsHitsInTheIndexRankOrder) {
  Insert({.id = "m1", .subject = "weekly report"});
  std::string logged;
  SetLogWriter([&](std::string_view line) { logged += line; });
  SetDebugEnabledForTesting(true);
  FTSQuery q;
  q.MatchExpr = "report";
  q.IncludeRanks = true;
  q.ExtraWhere = "e.is_read = ?";
  q.ExtraArgs = {0};
  q.GroupID = group_;
  auto r = RunFTSSearch(db(), q);
  SetDebugEnabledForTesting(std::nullopt);
  SetLogWriter(nullptr);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 1u);
  size_t at = logged.find("FTS query: ");
  size_t end = logged.find(" | args=[");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string sql = logged.substr(at + 11, end - at - 11);
  auto plan = db().Query("EXPLAIN QUERY PLAN " + sql, {q.MatchExpr, 0, group_});
  ASSERT_OK(plan);
  std::string steps;
  while (plan->Next()) steps += plan->Text(3) + "\n";
  EXPECT_EQ(steps.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << steps;
  EXPECT_EQ(steps.rfind("SCAN emails_fts VIRTUAL TABLE", 0), 0u) << steps;
}

// The marks of a hit come from the first part of each of its columns, so
// that a message of any size costs its search a bounded amount: a log of
// 30 MB that names the searched word on every line is found and marked in
// its first lines, and a hit whose only matches lie past that part is
// still found, unmarked (the list shows its preview), as is one whose
// word the cut went through.
TEST_F(FTSTest, MarksComeFromTheFirstPartOfAMessageHoweverLargeItIs) {
  std::string filler;
  while (filler.size() < static_cast<size_t>(kFTSMarkedChars) + 100) filler += "lorem ipsum dolor ";
  std::string log;
  for (int line = 0; log.size() < 30u * 1000 * 1000; ++line) {
    log += "2024-03-01 10:15:" + std::to_string(line % 60) + " server answered request " + std::to_string(line) +
           " in 12 ms\n";
  }
  // "harbourmaster" straddles the bound: its first seven letters are
  // "harbour".
  std::string cut(kFTSMarkedChars - 7, 'x');
  for (size_t i = 0; i < cut.size(); i += 10) cut[i] = ' ';
  cut.back() = ' ';
  cut += "harbourmaster then zebra";
  ASSERT_GT(cut.find("harbourmaster"), static_cast<size_t>(kFTSMarkedChars) - 10);

  Insert({.id = "near", .subject = "Dues", .timestamp = "2024-03-04T00:00:00Z"});
  SetBody("near", "the harbour office sends the dues");
  Insert({.id = "far", .subject = "Quarterly figures", .timestamp = "2024-03-03T00:00:00Z"});
  SetBody("far", filler + "and then the harbour");
  Insert({.id = "cut", .subject = "Weekly notes", .timestamp = "2024-03-02T00:00:00Z"});
  SetBody("cut", cut);
  Insert({.id = "log", .subject = "Server log for March", .timestamp = "2024-03-01T00:00:00Z"});
  SetBody("log", log);

  struct Want {
    const char* id;
    const char* subject;
    const char* in_snippet;  // nullptr: an empty snippet
  };
  const struct Case {
    const char* match;
    std::vector<Want> want;
  } cases[] = {
      {"harbour OR zebra",
       {{"near", "Dues", "the <mark>harbour</mark> office"},
        {"far", "Quarterly figures", nullptr},
        {"cut", "Weekly notes", nullptr}}},
      {"server", {{"log", "<mark>Server</mark> log for March", "10:15:0 <mark>server</mark> answered request 0 "}}},
  };
  for (const Case& c : cases) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(c.match) + (threaded ? " threaded" : " flat"));
      FTSQuery q;
      q.MatchExpr = c.match;
      q.IncludeRanks = true;
      q.Threaded = threaded;
      auto r = RunFTSSearch(db(), q);
      ASSERT_OK(r);
      ASSERT_EQ(r->size(), c.want.size());
      for (const Want& w : c.want) {
        auto hit = std::find_if(r->begin(), r->end(), [&](const SearchResult& h) { return h.Email.ID == w.id; });
        ASSERT_NE(hit, r->end()) << w.id;
        EXPECT_EQ(hit->HighlightedSubject, w.subject) << w.id;
        if (w.in_snippet) {
          EXPECT_NE(hit->Snippet.find(w.in_snippet), std::string::npos) << w.id << ": " << hit->Snippet;
        } else {
          EXPECT_EQ(hit->Snippet, "") << w.id;
        }
      }
    }
  }
}

TEST_F(FTSTest, ThreadedSearchGivesOneHitPerConversation) {
  int64_t all_mail = AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  // One message stored twice (inbox and all-mail) plus a reply.
  Insert({.id = "a1",
          .message_id = "<a@x>",
          .thread_id = "<a@x>",
          .split_inbox_id = "imbox",
          .subject = "budget",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a2",
          .folder = all_mail,
          .message_id = "<a@x>",
          .thread_id = "<a@x>",
          .subject = "budget",
          .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a3",
          .message_id = "<b@x>",
          .thread_id = "<a@x>",
          .subject = "re: budget",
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

  // With ranks, each conversation's hit carries the marks that the flat
  // ranked search gives the same message.
  q.IncludeRanks = true;
  r = RunFTSSearch(db(), q);
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  for (const auto& h : *r) {
    FTSQuery one;
    one.MatchExpr = q.MatchExpr;
    one.IncludeRanks = true;
    one.ExtraWhere = "e.id = ?";
    one.ExtraArgs = {h.Email.ID};
    auto flat = RunFTSSearch(db(), one);
    ASSERT_OK(flat);
    ASSERT_EQ(flat->size(), 1u);
    EXPECT_EQ(h.HighlightedSubject, (*flat)[0].HighlightedSubject) << h.Email.ID;
    EXPECT_EQ(h.Snippet, (*flat)[0].Snippet) << h.Email.ID;
    EXPECT_NE(h.HighlightedSubject.find("<mark>budget</mark>"), std::string::npos) << h.Email.ID;
  }
  q.IncludeRanks = false;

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
  SetDebugEnabledForTesting(false);
  ASSERT_TRUE(SearchEmails(db(), "secretproject"));
  EXPECT_EQ(logged.find("secretproject"), std::string::npos);
  SetDebugEnabledForTesting(true);
  ASSERT_TRUE(SearchEmails(db(), "secretproject"));
  SetDebugEnabledForTesting(std::nullopt);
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
  Exec(
      "INSERT INTO emails_fts(emails_fts, rowid, subject, preview, body, sender_name, sender_email, to_addrs, "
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
  Exec(
      "CREATE VIRTUAL TABLE emails_fts USING fts5(subject, sender_name, sender_email, preview, body, "
      "content = 'emails_fts_src', content_rowid = 'rowid')");
  Reopen();
  EXPECT_EQ(Match("labels:x OR statement"), Strings{"m1"});
  ExpectIntegrity();
}

}  // namespace
}  // namespace kestiva::db
