/*
 * Pins down how tab conditions, built-in tabs, stored rules and preset tabs behave. The condition
 * tests call matchString and matchEmailDBCondition directly through tables of cases. The RulesTest
 * fixture adds a mail store to check how rule texts and stored tabs are loaded and compiled. The
 * preset tests parse each library query and run some of them against hand-made messages.
 */
#include "core/services/tabs/resolve/split_inbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/db/testing/mail_fixture_test.h"
#include "core/services/tabs/resolve/presets.h"

namespace kestiva::services::tabs {
namespace {

using ::testing::ElementsAre;

// Sets the case flag explicitly, so no case depends on the struct's default.
FilterCondition C(const char* field, const char* op, const char* value, bool case_sensitive = false) {
  FilterCondition c;
  c.Field = field;
  c.Operator = op;
  c.Value = value;
  c.CaseSensitive = case_sensitive;
  return c;
}

TEST(Conditions, OperatorsAndRegexForms) {
  struct Case {
    const char* text;
    FilterCondition c;
    bool want;
  };
  // Several rows guard a single decision. "(receipt|  |order)" would match every text if its blank
  // piece were kept as an empty string. "\D{5} \d+" and "^\D" would both give the opposite result
  // if the pattern were lower-cased, since \d means a digit and \D anything else. "(a.c)" matches
  // "ABC" although its case flag is set, because that flag does not reach compiled expressions.
  const Case cases[] = {
      {"Hello World", C("subject", "equals", "hello world"), true},
      {"Hello World", C("subject", "equals", "hello world", true), false},
      {"Hello", C("subject", "not_equals", "HELLO"), false},
      {"Hello", C("subject", "contains", ""), true},
      {"Hello", C("subject", "not_contains", ""), false},
      {"Hello", C("subject", "not_contains", "xyz"), true},
      {"Hello", C("subject", "starts_with", "HE"), true},
      {"Hello", C("subject", "ends_with", "LO"), true},
      {"Hello", C("subject", "matches", "hello"), false},
      {"Hello", C("subject", "Equals", "hello"), false},
      // A flat list is a set of substrings; blank pieces are skipped.
      {"your ORDER shipped", C("subject", "regex", "(receipt| order |  )"), true},
      {"nothing here", C("subject", "regex", "(receipt|  |order)"), false},
      {"", C("subject", "regex", "( | )"), false},
      // Two letters joined by a dot: a real expression, any one character.
      {"a-b", C("subject", "regex", "(a.b)"), true},
      {"ab", C("subject", "regex", "(a.b)"), false},
      // A value that does not compile tests containment of itself.
      {"x [abc y", C("subject", "regex", "[abc"), true},
      {"x abc y", C("subject", "regex", "[abc"), false},
      {"anything", C("subject", "regex", ""), true},
      // Case folding of real expressions, and escapes keep their meaning.
      {"ABC", C("subject", "regex", "(a.c)", true), true},
      {"Order 12345", C("subject", "regex", "\\D{5} \\d+"), true},
      {"12345 67", C("subject", "regex", "^\\D"), false},
      {"bad \xff\xfe bytes order", C("subject", "regex", "b.tes"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchString(c.text, c.c), c.want) << c.text << " ~ " << c.c.Operator << " " << c.c.Value;
  }
}

TEST(Conditions, FieldsAndFlags) {
  db::EmailDB e;
  e.Subject = "S";
  e.Preview = "preview text";
  e.Content = "body text";
  e.SenderEmail = "Billing@Shop.com";
  e.SenderName = "Shop";
  e.FolderName = "INBOX";
  e.CcAddrs = R"(["cc@x.com"])";
  e.IsRead = false;
  std::vector<std::string> labels = {"Work", "IMPORTANT"};
  struct Case {
    FilterCondition c;
    bool want;
  };
  // "cc" is false although CcAddrs is filled, because it is not a field that conditions know, and
  // "Subject" fails because field names are case-sensitive. The "whatever" row shows that flags
  // ignore the operator: the value "false" asks for an unset flag, which is what the message has.
  const Case cases[] = {
      {C("preview", "contains", "PREVIEW"), true},
      {C("content", "contains", "body"), true},
      {C("sender_email", "regex", "(billing|payments)"), true},
      {C("sender_name", "equals", "shop"), true},
      {C("folder_name", "equals", "inbox"), true},
      {C("labels", "contains", "Important"), true},
      {C("labels", "equals", "work"), true},
      {C("cc", "contains", "cc@x.com"), false},
      {C("Subject", "equals", "s"), false},
      {C("is_read", "equals", "TRUE"), true},  // unread, value is not exactly "true"
      {C("is_read", "equals", "true"), false},
      {C("is_important", "whatever", "false"), true},
      {C("has_attachment", "equals", "true"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchEmailDBCondition(labels, e, c.c), c.want) << c.c.Field << " " << c.c.Value;
  }
  // With the flag now set, "TRUE" must fail: it asks for an unread message, exactly as "false"
  // would.
  e.IsRead = true;
  EXPECT_FALSE(matchEmailDBCondition(labels, e, C("is_read", "equals", "TRUE")));
  // An empty "contains" value matches any text, but with no labels there is no text to test.
  EXPECT_FALSE(matchEmailDBCondition({}, e, C("labels", "contains", "")));
}

TEST(Builtins, ListIdsAndCustomTest) {
  std::vector<std::string> ids;
  for (const SplitInbox& s : getDefaultSplitInboxes()) {
    ids.push_back(s.ID);
    EXPECT_TRUE(s.IsActive && s.IsDefault);
    EXPECT_EQ(s.CreatedAt, "2024-01-01T00:00:00Z");
  }
  // Both orders are asserted in full because they differ on purpose of use: this one is the list
  // handed to callers, the next one the order of visiting.
  EXPECT_THAT(ids, ElementsAre("imbox", "vip", "paper_trail", "feed", "calendar", "other"));
  EXPECT_THAT(builtinOrder(), ElementsAre("vip", "paper_trail", "calendar", "feed", "imbox", "other"));
  for (auto [id, want] : {std::pair{" VIP ", false},
                          {"", false},
                          {"  ", false},
                          {"preset.github", true},
                          {"custom.0123456789abcdef", true},
                          {"Other", false}}) {
    EXPECT_EQ(IsUserCustomSplitInbox(id), want) << id;
  }
}

TEST(Builtins, LabelsJSON) {
  EXPECT_THAT(parseLabelsJSON(std::string(R"(["a","B"])")), ElementsAre("a", "B"));
  // The bad inputs are, in turn, an absent value, an empty string, an object, an array holding a
  // number and an array that is never closed.
  for (std::optional<std::string> bad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"{}"},
        std::optional<std::string>{"[1]"}, std::optional<std::string>{"[\"a\""}}) {
    EXPECT_TRUE(parseLabelsJSON(bad).empty());
  }
}

class RulesTest : public db::MailStoreTest {};

TEST_F(RulesTest, GroupRulesAttachAndCompile) {
  ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "vip", "from:boss"));
  // The unclosed parenthesis makes this rule unparsable. Its text must still be attached below
  // while parsedQuery stays null, so a stored but broken rule remains visible.
  ASSERT_OK(db::UpsertSplitInboxRule(db(), group_, "calendar", "subject:(unclosed"));
  // The blank rule is written with plain SQL, and "feed" must then come back like a tab that has
  // no rule at all.
  ASSERT_OK(
      db().Exec("INSERT INTO split_inbox_rules (group_id, split_inbox_id, query) VALUES (?, 'feed', ' ')", {group_}));
  for (const SplitInbox& s : loadDefaultsWithRules(&db(), group_)) {
    SCOPED_TRACE(s.ID);
    if (s.ID == "vip") {
      EXPECT_EQ(s.Query, "from:boss");
      ASSERT_NE(s.parsedQuery, nullptr);
    } else if (s.ID == "calendar") {
      EXPECT_EQ(s.Query, "subject:(unclosed");
      EXPECT_EQ(s.parsedQuery, nullptr);
    } else {
      EXPECT_FALSE(s.Query.has_value());
      EXPECT_EQ(s.parsedQuery, nullptr);
    }
  }
  // A missing database and group 0 both return early with the plain list, so the rules stored
  // above must not show up.
  for (const SplitInbox& s : loadDefaultsWithRules(nullptr, group_)) EXPECT_FALSE(s.Query.has_value());
  for (const SplitInbox& s : loadDefaultsWithRules(&db(), 0)) EXPECT_FALSE(s.Query.has_value());
}

TEST_F(RulesTest, StoredTabsAsServiceRecords) {
  db::SplitInbox d;
  d.ID = "custom.1";
  d.Name = "One";
  d.Query = "domain:example.com";
  ASSERT_OK(db::CreateSplitInbox(db(), d));
  // Creating the definition is not the whole setup: this call ties it to the group, and the loader
  // lists tabs by group.
  ASSERT_OK(db::UpsertAccountGroupSplitInbox(db(), group_, d.ID, true, std::nullopt, 0));
  auto customs = loadActiveCustomsForAccount(db(), account_);
  ASSERT_EQ(customs.size(), 1u);
  EXPECT_NE(customs[0].parsedQuery, nullptr);
  EXPECT_TRUE(customs[0].Conditions.empty());
  // MatchesRegex has to match the whole string, so a fraction of a second or a numeric offset in
  // place of "Z" would fail.
  EXPECT_THAT(customs[0].CreatedAt, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  // An account that does not exist gives an empty list, not an error.
  EXPECT_TRUE(loadActiveCustomsForAccount(db(), 9999).empty());
}

TEST(Presets, LibraryIsFreshActiveAndParses) {
  auto first = PresetLibrary();
  auto second = PresetLibrary();
  ASSERT_EQ(first.size(), second.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < first.size(); ++i) {
    const db::SplitInbox& p = first[i];
    SCOPED_TRACE(p.ID);
    EXPECT_EQ(p.ID, second[i].ID);
    EXPECT_TRUE(p.ID.starts_with("preset."));
    // insert() reports false in second for a value already in the set, so this line fails on a
    // duplicate preset id.
    EXPECT_TRUE(ids.insert(p.ID).second);
    EXPECT_TRUE(p.IsActive);
    EXPECT_FALSE(p.IsDefault || p.HideWhenEmpty || p.ShowInOther || p.Preload || p.Color);
    ASSERT_TRUE(p.Query.has_value());
    EXPECT_OK(searchlang::ParseQuery(*p.Query));
    EXPECT_TRUE(fromDBSplitInbox(p).Conditions.empty());
  }
  // Changes the returned copy and fetches the library again. If the calls shared one list, the new
  // name would show up here.
  first[0].Name = "changed";
  EXPECT_EQ(PresetLibrary()[0].Name, "GitHub");
}

// The shared-domain presets are told apart by subject.
TEST(Presets, RulesMatchTheirServices) {
  struct Case {
    const char* preset;
    const char* sender;
    const char* subject;
    std::optional<std::string> unsub;
    bool want;
  };
  // Rows come in contrasting groups. The Jira and Confluence senders share a domain, yet only the
  // first may match "preset.jira". The two digest rows differ only in the unsubscribe value, which
  // shows that the preset requires one. The two Google rows have the same sender and differ only
  // in subject.
  const Case cases[] = {
      {"preset.jira", "jira@acme.atlassian.net", "[JIRA] ABC-1 updated", std::nullopt, true},
      {"preset.jira", "confluence@acme.atlassian.net", "Confluence page edited", std::nullopt, false},
      {"preset.bitbucket", "x@acme.atlassian.net", "Bitbucket pipeline failed", std::nullopt, true},
      {"preset.github", "noreply@github.com", "anything", std::nullopt, true},
      {"preset.news_digests", "n@paper.com", "Morning digest", std::string("<mailto:u@p>"), true},
      {"preset.news_digests", "n@paper.com", "Morning digest", std::nullopt, false},
      {"preset.google_docs", "drive-shares-dm-noreply@google.com", "Ann shared a file", std::nullopt, true},
      {"preset.google_docs", "drive-shares-dm-noreply@google.com", "Storage full", std::nullopt, false},
  };
  auto lib = PresetLibrary();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.subject);
    const db::SplitInbox* p = nullptr;
    for (const auto& x : lib) {
      // The loop runs on after a hit, which is harmless because preset ids are unique, as the test
      // above checks.
      if (x.ID == c.preset) p = &x;
    }
    ASSERT_NE(p, nullptr);
    auto q = searchlang::ParseQuery(*p->Query);
    ASSERT_OK(q);
    // A new message for each case keeps an unsubscribe value from leaking into the next one.
    db::EmailDB e;
    e.SenderEmail = c.sender;
    e.Subject = c.subject;
    e.ListUnsubscribe = c.unsub;
    EXPECT_EQ((*q)->Match({}, e), c.want);
  }
}

}  // namespace
}  // namespace kestiva::services::tabs
