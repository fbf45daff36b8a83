#include "core/services/searchlang/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"

namespace kestiva::services::searchlang {
namespace {

db::EmailDB Row() {
  db::EmailDB e;
  e.SenderName = "Alice Example";
  e.SenderEmail = "Alice@Mail.Example.com";
  e.Subject = "Lunch on Friday re:hello";
  e.Preview = "see you at noon";
  e.FolderName = "Archive";
  e.ToAddrs = R"(["Bob <bob@example.com>"])";
  e.Timestamp = "2024-03-10T12:00:00Z";
  return e;
}

const TimePoint kNow = *ParseRFC3339("2024-03-31T10:00:00Z");

bool Eval(std::string_view text, bool dash, const db::EmailDB& row, const std::vector<std::string>& labels = {}) {
  auto q = parseQuery(text, dash, kNow);
  EXPECT_OK(q);
  return q && (*q)->Match(labels, row);
}

// Structure shows in which rows a query matches: each case names rows that
// tell the readings apart.
TEST(SearchLanguage, PrecedenceOperatorsAndModes) {
  db::EmailDB alice = Row();
  db::EmailDB bob = Row();
  bob.SenderEmail = "bob@example.com";
  bob.Subject = "dinner";
  db::EmailDB bob_lunch = bob;
  bob_lunch.Subject = "lunch";
  struct Case {
    const char* text;
    bool dash;
    bool alice, bob, bob_lunch;
  };
  const Case cases[] = {
      // OR binds looser than the implicit AND.
      {"from:alice OR from:bob subject:lunch", false, true, false, true},
      {"(from:alice OR from:bob) subject:lunch", false, true, false, true},
      {"from:bob AND subject:lunch", false, false, false, true},
      // Operators in any case; a quoted "or" is a word.
      {"from:alice or from:bob", false, true, true, true},
      {"from:bob And Not subject:lunch", false, false, true, false},
      {"\"or\"", false, false, false, false},
      // Search-box mode negates with a dash; rule mode keeps it.
      {"-from:alice", true, false, true, true},
      {"-(from:bob)", true, true, false, false},
      {"-\"dinner\"", true, true, false, true},
      {"-dinner", false, false, false, false},
      {"NOT NOT from:alice", false, true, false, false},
      // Field names fold, values compare without case.
      {"From:ALICE", false, true, false, false},
      {"subject:re:hello", false, true, false, false},
      {"subject: \"on friday\"", false, true, false, false},
      {"domain:example.com", false, true, true, true},
      {"domain:mail.example.com", false, true, false, false},
      {"domain:ail.example.com", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Eval(c.text, c.dash, alice), c.alice);
    EXPECT_EQ(Eval(c.text, c.dash, bob), c.bob);
    EXPECT_EQ(Eval(c.text, c.dash, bob_lunch), c.bob_lunch);
  }
}

TEST(SearchLanguage, DashWordsInSearchMode) {
  db::EmailDB row = Row();
  row.Subject = "--foo and - bar";
  EXPECT_TRUE(Eval("--foo", true, row));  // the word --foo
  EXPECT_TRUE(Eval("- bar", true, row));  // the words - and bar
  row.Subject = "x";
  EXPECT_TRUE(Eval("-foo", true, row));
  row.Subject = "-foo";
  EXPECT_TRUE(Eval("-foo", false, row));
}

TEST(SearchLanguage, Errors) {
  struct Case {
    const char* text;
    bool dash;
    const char* want;
  };
  const Case cases[] = {
      {"   ", false, "query: empty query (at col 1)"},
      {"a \"bc", false, "query: unterminated string (at col 3)"},
      {"a AND", false, "query: unexpected end of query (at col 1)"},
      {"NOT", false, "query: unexpected end of query (at col 1)"},
      {"a)", false, "query: unexpected token: ) (at col 2)"},
      {"x (a", false, "query: missing closing paren (at col 3)"},
      {"text:foo", false, "query: unknown field: text (at col 1)"},
      {"from:(x", true, "query: expected value after from: (at col 1)"},
      {"is:spam", false, "query: unknown is: value spam (at col 1)"},
      {"has:Photo", false, "query: unknown has: value Photo (at col 1)"},
      {"after:5m", false, "query: invalid date: unrecognized date \"5m\" (at col 1)"},
      {"OR a", false, "query: unexpected token: OR (at col 1)"},
  };
  for (const Case& c : cases) {
    auto q = parseQuery(c.text, c.dash, kNow);
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(q.error().Message(), c.want);
    const ParseError* pe = FindPayload<ParseError>(q.error());
    ASSERT_NE(pe, nullptr);
  }
  // Hostile nesting is refused instead of recursing without bound.
  std::string deep(100000, '(');
  EXPECT_FALSE(ParseQuery(deep + "a"));
  EXPECT_OK(ParseQuery(std::string(1000, '-') + "x"));
}

TEST(SearchLanguage, FieldsInMemory) {
  db::EmailDB row = Row();
  row.ListUnsubscribe = "  ";
  row.Precedence = " List ";
  row.IsImportant = true;
  row.Content = "";
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"noon", true},           // bare word reaches the preview
      {"alice example", true},  // sender name
      {"cc:bob", true},         // every recipient field reads the To list
      {"bcc:carol", false},
      {"body:noon", true},  // an empty body falls back to the preview
      {"in:folder:archive", true},
      {"in:FOLDER=Archive", true},
      {"in:folder:", false},  // the value stays "folder:"
      {"label:vip", true},
      {"label:vi", false},
      {"is:list", true},  // Precedence list counts; a blank unsubscribe does not
      {"is:bulk", true},
      {"is:unread", true},
      {"is:starred", true},
      {"has:attachments", false},
      {"tag:x", false},
      {"NOT tag:x", true},
      {"after:2024-03-10", true},
      {"before:2024-03-10T12:00:00Z", false},
      {"after:21d", true},  // strictly after 10 March 10:00
      {"after:2w", false},  // 17 March
      {"after:1mo", true},  // 31 March minus a month carries into 2 March (a leap year)
      {"after:-2d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Eval(c.text, false, row, {"VIP", "Work"}), c.want);
  }
  row.Precedence.reset();
  EXPECT_FALSE(Eval("is:list", false, row));
  row.Timestamp = "not a date";
  EXPECT_FALSE(Eval("after:2000-01-01", false, row));
  EXPECT_FALSE(Eval("before:2100-01-01", false, row));
}

TEST(SearchLanguage, LenientAndFreeText) {
  auto l = ParseSearchQueryLenient("from:(x");
  EXPECT_EQ(l.err.Message(), "query: expected value after from: (at col 1)");
  ASSERT_NE(l.query, nullptr);
  EXPECT_EQ(l.query->raw(), "from:(x");
  db::EmailDB row;
  row.Subject = "from: x";
  EXPECT_TRUE(l.query->Match({}, row));
  row.Subject = "from:";
  EXPECT_FALSE(l.query->Match({}, row));
  EXPECT_EQ(freeTextQuery(" \"()\" "), nullptr);
  auto ok = ParseSearchQueryLenient("lunch");
  EXPECT_TRUE(ok.err.ok());
  EXPECT_TRUE(ok.query->Match({}, Row()));
  auto tags = ParseQuery("a OR NOT tag:x");
  ASSERT_OK(tags);
  EXPECT_TRUE((*tags)->UsesTags());
  EXPECT_FALSE((*ParseQuery("a"))->UsesTags());
}

// cc reads the stored Cc list. A tab rule (rule mode) also accepts the To
// list, as stored rules were written when cc read only the To list; bcc
// has no stored list and reads To in both modes.
TEST(SearchLanguage, RecipientFields) {
  db::EmailDB row = Row();
  row.ToAddrs = R"(["to@example.com"])";
  row.CcAddrs = R"(["copy@example.com"])";
  struct Case {
    const char* text;
    bool rule, box;
  };
  const Case cases[] = {
      {"cc:copy", true, true},    {"cc:to@", true, false},   {"bcc:to@", true, true},
      {"bcc:copy", false, false}, {"to:copy", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Eval(c.text, false, row), c.rule);
    EXPECT_EQ(Eval(c.text, true, row), c.box);
  }
}

TEST(SearchLanguage, StoredTimestamps) {
  for (const char* t :
       {"2024-03-10T12:00:00Z", "2024-03-10T14:00:00+02:00", "2024-03-10T12:00:00", "2024-03-10 12:00:00"}) {
    auto p = parseEmailTimestamp(t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(*p, *ParseRFC3339("2024-03-10T12:00:00Z")) << t;
  }
  EXPECT_EQ(*parseEmailTimestamp("2024-03-10"), *ParseRFC3339("2024-03-10T00:00:00Z"));
  EXPECT_FALSE(parseEmailTimestamp(""));
  EXPECT_FALSE(parseEmailTimestamp("2024-02-30"));
  EXPECT_FALSE(jsonArrayContains(std::string("{\"a\":1}"), "a"));
  EXPECT_TRUE(jsonArrayContains(std::string("[1, \"X@Y\"]"), "x@"));
}

}  // namespace
}  // namespace kestiva::services::searchlang
