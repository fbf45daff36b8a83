/*
 * Checks the compilers that turn a parsed query into three forms: a MATCH expression with a SQL
 * condition for the local store, a SQL filter over hits, and search criteria for a mail provider.
 * The table tests compare the compiled text itself, with the repeated subquery shortened to a
 * placeholder that S() expands and the bound arguments compared in order. The fixture tests then
 * run the compiled SQL against five stored messages, first to see which ones come back, then to
 * see that awkward input runs without an error.
 */
#include "core/services/searchlang/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/senders/classifications.h"
#include "core/services/searchlang/search_fixture_test.h"

namespace kestiva::services::searchlang {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed clock makes relative dates repeatable: after:30d has to compile to 2024-03-01T10:00:00Z,
// exactly thirty days before this instant, for LocalForms to pass.
const TimePoint kCompileNow = *ParseRFC3339("2024-03-31T10:00:00Z");
// The text holds one placeholder, so each "<S>" in an expected condition pairs with one full-text
// entry in the expected args. It is compared letter for letter, so even a change of spacing in the
// compiler has to be repeated here.
constexpr const char kSub[] = "e.rowid IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)";

// Parses with dash negation on, as the search box does. A failed parse is recorded as a test
// failure and returned as null, so the caller decides whether to stop.
QueryPtr ParseAt(std::string_view text) {
  auto q = parseQuery(text, true, kCompileNow);
  EXPECT_OK(q);
  return q ? *q : nullptr;
}

// Order is kept because each argument belongs to the "?" at the same position in the SQL.
std::vector<std::string> Texts(const db::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.AsText());
  return out;
}

std::string S(std::string_view tmpl) {
  // "<S>" in a template stands for the full-text subquery.
  std::string out(tmpl);
  // Each pass searches from the start again. That ends because the replacement does not itself
  // contain "<S>"; "(<S> OR <S>)" takes two passes.
  for (size_t at; (at = out.find("<S>")) != std::string::npos;) out.replace(at, 3, kSub);
  return out;
}

TEST(SearchCompiler, Tokens) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A value that yields one word gets a trailing star and matches as a prefix. A value that breaks
  // into several words becomes a quoted phrase without a star, so the address below turns into
  // four adjacent words. A value with no word characters gives an empty string, which callers must
  // leave out of the MATCH expression.
  const Case cases[] = {
      {"hello", "hello*"},
      {"  Hello World ", "\"hello world\""},
      {"OR", "or*"},  // never an operator
      {"NOT", "not*"},
      {"alice@mail.example.com", "\"alice mail example com\""},
      {"100%", "100*"},
      {"%_*\"()", ""},
      {"Ünïcödé", "ünïcödé*"},
      {"a\xff"
       "b",
       "\"a b\""},                    // a broken byte separates
      {"x\xd9\xa3y", "x\xd9\xa3y*"},  // an Arabic-Indic digit is a digit
      {"\xc2\xb2", ""},               // superscript two below 256 is not
  };
  for (const Case& c : cases) EXPECT_EQ(ftsToken(c.in), c.want) << c.in;
  // Every blank-separated piece is a plain word here: "from:(" becomes from*, and the typed AND
  // becomes and*. The upper-case ANDs in the result are the ones the compiler puts between words.
  EXPECT_EQ(CompileFreeText("  from:( AND \"x y\" "), "from* AND and* AND x* AND y*");
  EXPECT_EQ(CompileFreeText("!!! ..."), "");
  // The backslash must be doubled as well, since it is the ESCAPE character of the LIKE conditions
  // expected in LocalForms.
  EXPECT_EQ(EscapeLike("50%_a\\b"), "50\\%\\_a\\\\b");
}

TEST(SearchCompiler, LocalForms) {
  struct Case {
    const char* query;
    const char* match;
    const char* where;  // S: the full-text subquery
    std::vector<std::string> args;
  };
  // Plain words that must all match go to the MATCH expression; field terms, and words below an OR
  // or a negation, go to the SQL condition. In the third case invoice* is the whole match, while
  // from, the negated subject and the date form the condition, with their args in the same
  // left-to-right order. Where a value leaves no word to index, as in from:%_, a LIKE on the
  // column takes over with its wildcards escaped.
  const Case cases[] = {
      {"hello world", "hello* AND world*", "", {}},
      {"\"hello world\"", "\"hello world\"", "", {}},
      {"invoice from:acme -subject:paid after:30d",
       "invoice*",
       "((<S> AND NOT (<S>)) AND datetime(e.timestamp) > datetime(?))",
       {"sender_email:acme*", "subject:paid*", "2024-03-01T10:00:00Z"}},
      {"from:a OR from:b", "", "(<S> OR <S>)", {"sender_email:a*", "sender_email:b*"}},
      {"subject:x OR y", "", "(<S> OR <S>)", {"subject:x*", "y*"}},
      {"from:bob@example.com", "", "<S>", {"sender_email:\"bob example com\""}},
      {"is:unread", "", "e.is_read = 0", {}},
      {"from:50%", "", "<S>", {"sender_email:50*"}},
      {"from:%_", "", "lower(e.sender_email) LIKE ? ESCAPE '\\'", {"%\\%\\_%"}},
      {"cc:Boss", "", "lower(e.cc_addrs) LIKE ? ESCAPE '\\'", {"%boss%"}},
      {"bcc:boss", "", "<S>", {"to_addrs:boss*"}},
      {"label:Work", "", "(<S> AND lower(e.labels) LIKE ? ESCAPE '\\')", {"labels:work*", "%\"work\"%"}},
      {"domain:acme.com",
       "",
       "(<S> AND (lower(e.sender_email) LIKE ? ESCAPE '\\' OR lower(e.sender_email) LIKE ? ESCAPE '\\'))",
       {"sender_email:\"acme com\"", "%@acme.com", "%@%.acme.com"}},
      {"in:folder:Archive", "", "lower(e.folder_name) = ?", {"archive"}},
      {"tag:rule", "", "e.id IN (SELECT c.email_id FROM classifications c WHERE c.family = ?)", {"rule"}},
      {"is:list",
       "",
       "(e.list_unsubscribe IS NOT NULL OR lower(coalesce(e.precedence,'')) IN ('bulk','list','junk'))",
       {}},
      {"!!!", "", "", {}},
      {"!!! OR ???", "", "", {}},
      {"-(a OR b) c", "c*", "NOT ((<S> OR <S>))", {"a*", "b*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QueryPtr q = ParseAt(c.query);
    // A null query compiles without error, as the check after the loop shows, so a failed parse
    // has to stop the test here instead of passing for an empty query.
    ASSERT_NE(q, nullptr);
    db::FTSQuery out;
    ASSERT_OK(CompileSearchQuery(q.get(), 7, &out));
    EXPECT_EQ(out.MatchExpr, c.match);
    EXPECT_EQ(out.ExtraWhere, S(c.where));
    EXPECT_EQ(Texts(out.ExtraArgs), c.args);
    // The group is set whatever the query says, even for "!!!", which compiles to no condition at
    // all.
    EXPECT_EQ(out.GroupID, std::optional<int64_t>(7));
    EXPECT_TRUE(out.IncludeRanks);
  }
  // A null query is valid input: it yields an empty match, still bound to its group and with ranks
  // requested.
  db::FTSQuery none;
  ASSERT_OK(CompileSearchQuery(nullptr, 3, &none));
  EXPECT_EQ(none.GroupID, std::optional<int64_t>(3));
  EXPECT_TRUE(none.IncludeRanks);
  EXPECT_EQ(none.MatchExpr, "");
}

TEST(SearchCompiler, HitFilterForms) {
  struct Case {
    const char* query;
    const char* where;
    std::vector<std::string> args;
  };
  // A term left to the server becomes the constant 1, which keeps the AND well formed and binds no
  // argument. A negated term gets a real subquery instead, because ProviderCriteria drops
  // negations from what the server is asked. Here from: looks at the sender's name as well as the
  // address, unlike in LocalForms.
  const Case cases[] = {
      // Words and body were the server's to test; a negation is ours.
      {"invoice body:x", "(1 AND 1)", {}},
      {"-invoice", "NOT (<S>)", {"invoice*"}},
      {"subject:x", "<S>", {"subject:x*"}},
      {"from:ann", "(<S> OR <S>)", {"sender_email:ann*", "sender_name:ann*"}},
      {"bcc:x -bcc:y", "(1 AND NOT (<S>))", {"to_addrs:y*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The temporary QueryPtr lives until the end of this statement, so the raw pointer holds for
    // the call and no longer.
    HitFilter f = CompileHitFilter(ParseAt(c.query).get());
    EXPECT_EQ(f.where, S(c.where));
    EXPECT_EQ(Texts(f.args), c.args);
  }
  EXPECT_EQ(CompileHitFilter(nullptr).where, "");
}

// Prints just the criteria that are set, in a fixed order. Expected strings must follow this order
// and not that of the query: "domain:x.com cc:c bcc:d to:e" reads "from=@x.com to=e cc=c bcc=d".
std::string Describe(const mailprovider::SearchCriteria& c) {
  std::string out;
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    for (const auto& s : v) out += std::string(name) + "=" + s + " ";
  };
  list("from", c.From);
  list("to", c.To);
  list("cc", c.Cc);
  list("bcc", c.Bcc);
  list("subject", c.Subject);
  list("body", c.Body);
  list("text", c.Text);
  // A default TimePoint stands for "no bound", so it is left out of the text.
  if (c.Since != TimePoint{}) out += "since=" + FormatRFC3339(c.Since) + " ";
  if (c.Before != TimePoint{}) out += "before=" + FormatRFC3339(c.Before) + " ";
  // Unset and false are different things here: is:unread must give seen=0, while a query silent on
  // the matter prints nothing.
  if (c.Seen) out += std::string("seen=") + (*c.Seen ? "1 " : "0 ");
  if (c.Flagged) out += std::string("flagged=") + (*c.Flagged ? "1 " : "0 ");
  if (!c.RawGmail.empty()) out += "raw=" + c.RawGmail + " ";
  // Drops the last separator. The check is needed because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(SearchCompiler, ProviderCriteria) {
  struct Case {
    const char* query;
    bool raw;
    std::vector<std::string> want;  // one line per alternative; none: nothing to search
  };
  // A term outside an OR is copied into every alternative, which is why text=x and seen=0 appear
  // twice in the second case. A negation beside other terms is dropped, which widens the search.
  // As a branch of an OR it empties the whole result, since asking for "a" alone would miss
  // messages that match through "-b". Two after: bounds keep the later one. Four two-way ORs would
  // multiply into sixteen alternatives, and there the ORs are given up.
  const Case cases[] = {
      // An OR is searched as its branches, each on its own.
      {"from:a OR from:b", false, {"from=a", "from=b"}},
      {"x (from:a OR to:b) is:unread", false, {"from=a text=x seen=0", "to=b text=x seen=0"}},
      {"from:a -from:b", false, {"from=a"}},
      {"is:unread", false, {"seen=0"}},
      {"is:starred subject:re:hello!  From:Ann", false, {"from=Ann subject=re hello flagged=1"}},
      {"domain:x.com cc:c bcc:d to:e", false, {"from=@x.com to=e cc=c bcc=d"}},
      {"after:2024-01-01 after:2024-02-01 before:2024-03-01",
       false,
       {"since=2024-02-01T00:00:00Z before=2024-03-01T00:00:00Z"}},
      // Nothing a server can search for.
      {"-from:x", false, {}},
      {"in:Archive label:x has:attachment is:list", false, {}},
      {"a OR -b", false, {}},
      {"!!!", false, {}},
      // Too many branches: the ORs add nothing and the rest is searched.
      {"x (a OR b) (c OR d) (e OR f) (g OR h)", false, {"text=x"}},
      {"from:x OR subject:y", true, {"raw=from:x OR subject:y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<mailprovider::SearchCriteria> out;
    ASSERT_OK(CompileForProvider(ParseAt(c.query).get(), c.raw, &out));
    std::vector<std::string> got;
    for (const auto& a : out) got.push_back(Describe(a));
    EXPECT_EQ(got, c.want);
  }
  std::vector<mailprovider::SearchCriteria> out;
  ASSERT_OK(CompileForProvider(nullptr, false, &out));
  EXPECT_THAT(out, IsEmpty());
  // The free-text fallback reaches a raw-query provider as typed.
  auto lenient = ParseSearchQueryLenient("from:(x");
  ASSERT_OK(CompileForProvider(lenient.query.get(), true, &out));
  // Stops the test before out[0] is read from an empty vector.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].RawGmail, "from:(x");
}

// Compiled queries against a real store with its full-text index.
class CompiledSearchTest : public SearchStoreTest {
 protected:
  // The messages differ in the properties the queries ask about, so that a wrong condition changes
  // the result set. For example, m1 alone has an attachment, a Cc and a label, and m5 alone is in
  // the archive folder.
  void SetUp() override {
    SearchStoreTest::SetUp();
    int64_t archive = AddFolder(account_, "Archive", "archive");
    Put({.id = "m1",
         .sender = "alice@acme.com",
         .sender_name = "Alice Acme",
         .subject = "Invoice 42 for March",
         .body = "please pay the invoice",
         .to = R"(["me@example.com"])",
         .cc = R"(["boss@corp.com"])",
         .labels = R"(["Work"])",
         .timestamp = "2024-03-01T09:00:00Z",
         .attachment = true});
    // Subject and body hold "or" and "not" as ordinary words, to show that quoted operators are
    // searched for as text.
    Put({.id = "m2",
         .sender = "bob@example.org",
         .sender_name = "Bob",
         .subject = "Lunch or dinner?",
         .body = "shall we go or not",
         .to = R"(["me@example.com","carol@x.com"])",
         .timestamp = "2024-02-01T09:00:00Z",
         .read = true});
    // A mailing list recognised by its unsubscribe header, sent from a subdomain that
    // domain:acme.com must include. m4 is the counterpart recognised by its precedence.
    Put({.id = "m3",
         .sender = "billing@sub.acme.com",
         .subject = "Paid: invoice 41",
         .body = "thank you",
         .timestamp = "2024-01-15T09:00:00Z",
         .read = true,
         .list_unsubscribe = "<mailto:u@acme.com>"});
    Put({.id = "m4",
         .sender = "carol@x.com",
         .subject = "100% sure_thing",
         .body = "discount 100% off_now",
         .timestamp = "2023-12-01T09:00:00Z",
         .precedence = "bulk"});
    // The sender's domain contains acme.com but does not end with it, so domain:acme.com must
    // leave this message out.
    Put({.id = "m5",
         .sender = "dave@acme.com.evil.org",
         .subject = "re: hello",
         .body = "hello world",
         .timestamp = "2024-03-05T09:00:00Z",
         .folder = archive,
         .folder_name = "Archive"});
    db::Classification tag;
    // The stored tag carries its family as a prefix, yet the query tag:x is expected to find it.
    tag.Tag = "rule:x";
    ASSERT_OK(db::PutClassifications(db(), "m2", "rule", 1, {tag}));
  }

  std::set<std::string> Search(std::string_view text) {
    QueryPtr q = ParseAt(text);
    // The marker equals no expected set, so a parse failure cannot pass for a search without hits.
    if (!q) return {"<parse error>"};
    db::FTSQuery fq;
    EXPECT_OK(CompileSearchQuery(q.get(), group_, &fq));
    // A query without any condition is not run. An empty result therefore means either that
    // nothing matched or that nothing was asked.
    if (TrimSpace(fq.MatchExpr).empty() && TrimSpace(fq.ExtraWhere).empty()) return {};
    return Hits(fq);
  }
};

TEST_F(CompiledSearchTest, QueriesFindTheirMessages) {
  struct Case {
    const char* query;
    std::set<std::string> want;
  };
  // The last cases have a value that is a lone wildcard. m1 has a Cc and a label, so cc:% and
  // label:% would find it if the percent sign were not escaped.
  const std::vector<Case> cases = {
      {"invoice", {"m1", "m3"}},
      {"invoice from:alice", {"m1"}},
      {"invoice -subject:paid", {"m1"}},
      {"\"hello world\"", {"m5"}},
      {"\"or\"", {"m2", "m5"}},  // the word (a prefix: ".org" too), not the operator
      {"\"and\" OR \"not\"", {"m2"}},
      {"from:alice OR from:bob", {"m1", "m2"}},
      {"NOT invoice", {"m2", "m4", "m5"}},
      {"is:unread", {"m1", "m4", "m5"}},
      {"has:attachment", {"m1"}},
      {"is:list", {"m3", "m4"}},
      {"after:2024-02-15", {"m1", "m5"}},
      {"before:2024-01-01", {"m4"}},
      {"domain:acme.com", {"m1", "m3"}},
      {"cc:boss", {"m1"}},
      {"cc:carol", {}},  // carol is in m2's To, not its Cc
      {"to:carol", {"m2"}},
      {"label:work", {"m1"}},
      {"in:archive", {"m5"}},
      {"tag:x", {"m2"}},
      {"subject:100%", {"m4"}},
      // Wildcards in values are literal characters.
      {"from:%", {}},
      {"to:_", {}},
      {"cc:%", {}},
      {"label:%", {}},
      {"domain:%", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Search(c.query), c.want) << c.query;
}

// Whatever the user types, the compiled SQL and MATCH expression run: a
// query either parses and runs, or its free-text fallback does.
TEST_F(CompiledSearchTest, HostileQueriesAlwaysRun) {
  // The list mixes misplaced operators, unbalanced parentheses, full-text syntax such as NEAR and
  // column filters, SQL quotes, broken UTF-8 and oversized input. Three hundred parentheses exceed
  // the parser's depth limit of 200, and the last entry has more digits than a relative date may
  // have, so both take the free-text route.
  const std::vector<std::string> hostile = {"OR",
                                            "AND",
                                            "NOT",
                                            "a OR",
                                            "OR a",
                                            "a AND AND b",
                                            "\"OR\" \"AND\" \"NOT\"",
                                            "\"unterminated",
                                            "((a)",
                                            "a))",
                                            "(",
                                            ")",
                                            "()",
                                            "NEAR(a b)",
                                            "a* b*",
                                            "*",
                                            "^a",
                                            "\"a\" \"b\"",
                                            "col:x",
                                            "subject:\"",
                                            "subject:\"\"",
                                            "label:\"\\\"",
                                            "-",
                                            "--",
                                            "- -",
                                            "-\"\"",
                                            "-()",
                                            ":",
                                            "a:b:c",
                                            "from:%_%",
                                            "'; DROP TABLE emails; --",
                                            "\"\\\"",
                                            "naïve café",
                                            "\xff\xfe\xfd",
                                            "subject:\xc3",
                                            "x\r\ny",
                                            "in:folder:",
                                            "NOT NOT NOT x",
                                            "body:(x)",
                                            "from:\"a OR b\"",
                                            "emails_fts:x",
                                            "rank:1",
                                            "{a b}",
                                            "a + b",
                                            "\"a\"*",
                                            "tag:'",
                                            "tag:rule:'x",
                                            std::string(5000, 'a'),
                                            std::string(300, '(') + "a" + std::string(300, ')'),
                                            "before:9999999999d",
                                            "after:-99999999999999999999y"};
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    LenientQuery l = ParseSearchQueryLenient(text);
    db::FTSQuery fq;
    // The query may be null, for instance for "()", which neither parses nor holds a word.
    ASSERT_OK(CompileSearchQuery(l.query.get(), group_, &fq));
    fq.Limit = 10;
    if (!fq.MatchExpr.empty() || !fq.ExtraWhere.empty()) {
      EXPECT_OK(db::RunFTSSearch(db(), fq));
    }
    // The filter is run as a condition of its own, without a MATCH expression, so its SQL has to
    // be complete by itself. Its args must go along, one for each placeholder.
    HitFilter f = CompileHitFilter(l.query.get());
    if (!f.where.empty()) {
      db::FTSQuery hq;
      hq.ExtraWhere = f.where;
      hq.ExtraArgs = f.args;
      EXPECT_OK(db::RunFTSSearch(db(), hq));
    }
    db::FTSQuery free;
    // Free text is compiled for every entry, including those that parse, so typed operators and
    // quotes reach it unprocessed.
    free.MatchExpr = CompileFreeText(text);
    if (!free.MatchExpr.empty()) {
      EXPECT_OK(db::RunFTSSearch(db(), free));
    }
  }
}

}  // namespace
}  // namespace kestiva::services::searchlang
