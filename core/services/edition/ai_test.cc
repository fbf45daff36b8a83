// The edition AI cache: applying summaries and topic sections to an
// edition, reading the stored outputs, expiry and the desktop hook.
#include "core/services/edition/ai.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/agent/agent.h"
#include "core/db/testing/lists_fixture_test.h"

namespace kestiva::services::edition {
namespace {

// Checks the edition AI cache from both ends: cached summaries and topics applied to a small
// edition built in memory, and stored outputs read back, pruned and applied through the device
// hook. The builders give each issue the key "<id>", and those keys are what tie summaries and
// stories to issues. The store tests write rows with a fixed creation time and compare them with
// an explicit now, so no result depends on the real clock.
EditionIssue Issue(const std::string& id, int64_t ts, const std::string& key = "") {
  EditionIssue i;
  i.ID = id;
  i.TS = ts;
  i.key = key.empty() ? "<" + id + ">" : key;
  return i;
}

// Two senders: a (issues a1, a2), b (b1).
FeedEdition Edition() {
  FeedEdition e;
  e.GroupID = 1;
  e.Day = "2025-03-28";
  e.TimeZone = "Europe/Berlin";
  EditionGroup a;
  a.Key = "a";
  a.Issues = {Issue("a1", 300), Issue("a2", 100)};
  EditionGroup b;
  b.Key = "b";
  b.Issues = {Issue("b1", 200)};
  e.Groups = {a, b};
  return e;
}

// Each inner list becomes one story of a single "world" topic, and each story gets the same title,
// so a title missing afterwards was removed while applying. The second argument fills the
// payload's Keys, which matter for the brief.
EditionTopicsPayload Topics(std::vector<std::vector<std::string>> stories, std::vector<std::string> keys = {}) {
  EditionTopicsPayload p;
  p.Brief = "The day in one line.";
  EditionTopicStore t{"world", "World", {}};
  for (auto& s : stories) t.Stories.push_back({s, "A story", "What happened"});
  p.Topics = {t};
  p.Keys = keys;
  return p;
}

TEST(EditionAI, SummariesAndTopicsArrangeTheEdition) {
  const std::map<std::string, std::string> all = {{"<a1>", "s a1"}, {"<a2>", "s a2"}, {"<b1>", "s b1"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> summaries;
    std::optional<EditionTopicsPayload> topics;
    // Ready needs two things at once: each issue placed by the stored stories and each issue
    // summarised. An issue that had to go to More, or one missing summary, keeps the edition
    // pending.
    std::string mode, status;
    std::vector<std::vector<std::string>> sections;  // issue ids per section
    // A title survives when the story keeps all its issues and has more than one. With {a1, b1}
    // and {a2}, the first stays titled and the second does not. With {a1, b1} and {b1, a2}, b1 is
    // already placed, so the second story shrinks to a2 and loses its title.
    std::vector<std::string> titled;                  // stories that keep their title, by first id
  } cases[] = {
      {"summaries without topics", all, std::nullopt, "sender", "pending", {}, {}},
      {"topics matching nothing", all, Topics({{"<x>"}}), "sender", "pending", {}, {}},
      {"every issue placed and summarised", all, Topics({{"<a1>", "<b1>"}, {"<a2>"}}), "topic", "ready",
       {{"a1", "b1", "a2"}}, {"a1"}},
      {"a late issue goes to More", all, Topics({{"<a1>", "<a2>"}}), "topic", "pending", {{"a1", "a2"}, {"b1"}},
       {"a1"}},
      {"a story that lost an issue loses its title", all, Topics({{"<a1>", "<b1>", "<gone>"}}), "topic", "pending",
       {{"a1", "b1"}, {"a2"}}, {}},
      {"a key in two stories is placed once", all, Topics({{"<a1>", "<b1>"}, {"<b1>", "<a2>"}}), "topic", "ready",
       {{"a1", "b1", "a2"}}, {"a1"}},
      {"a missing summary keeps it pending", {{"<a1>", "s"}}, Topics({{"<a1>", "<b1>"}, {"<a2>"}}), "topic",
       "pending", {{"a1", "b1", "a2"}}, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedEdition e = Edition();
    EditionAICache cache;
    cache.Summaries = c.summaries;
    cache.Topics = c.topics;
    ApplyEditionAI(&e, cache);
    EXPECT_EQ(e.Mode, c.mode);
    EXPECT_EQ(e.AIStatus, c.status);
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(e.Topics.size(), c.sections.size());
    std::vector<std::string> titled;
    for (size_t s = 0; s < e.Topics.size(); ++s) {
      // A section lists the issues of its stories in story order, so {a1, b1} and {a2} read as a1,
      // b1, a2.
      EXPECT_EQ(e.Topics[s].IssueIDs, c.sections[s]);
      for (const auto& st : e.Topics[s].Stories) {
        if (!st.Title.empty()) titled.push_back(st.IssueIDs.front());
      }
    }
    EXPECT_EQ(titled, c.titled);
    if (c.mode == "topic") { EXPECT_EQ(e.Brief, "The day in one line."); }
    if (c.summaries.count("<a1>")) { EXPECT_EQ(e.Groups[0].Issues[0].Summary, c.summaries.at("<a1>")); }
  }

  // Several late issues: newest first, one story each, under "More".
  FeedEdition e = Edition();
  EditionAICache cache;
  // The one story holds b1, which leaves a1 (time 300) and a2 (time 100) over; they follow in that
  // order, newest first.
  cache.Topics = Topics({{"<b1>"}});
  ApplyEditionAI(&e, cache);
  ASSERT_EQ(e.Topics.size(), 2u);
  EXPECT_EQ(e.Topics[1].Key, "more");
  EXPECT_EQ(e.Topics[1].Title, "More");
  EXPECT_EQ(e.Topics[1].IssueIDs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(e.Topics[1].Stories.size(), 2u);
  EXPECT_TRUE(e.Topics[0].Stories[0].Title.empty()) << "a one-issue story carries no title";

  // A scoped view whose brief spoke of an issue outside it shows none.
  FeedEdition scoped = Edition();
  scoped.SetScope("sabcdef012345");
  EditionAICache brief;
  // The last argument names four keys and the edition holds three of them. The stories still
  // apply, but the brief may speak of the fourth message and is withheld.
  brief.Topics = Topics({{"<a1>", "<a2>", "<b1>"}}, {"<a1>", "<a2>", "<b1>", "<outside>"});
  ApplyEditionAI(&scoped, brief);
  EXPECT_EQ(scoped.Mode, "topic");
  EXPECT_EQ(scoped.Brief, "");

  FeedEdition empty;
  empty.Mode = "sender";
  // The cache still holds a story for b1, yet an edition without issues has nothing to wait for
  // and is ready at once.
  ApplyEditionAI(&empty, cache);
  EXPECT_EQ(empty.AIStatus, "ready");
}

TEST(EditionAI, Expiries) {
  // Thirty days after creation: 1 January gives 31 January.
  EXPECT_EQ(editionSummaryExpiry(*ParseRFC3339("2025-01-01T00:00:00Z")), "2025-01-31T00:00:00Z");
  // Seven local days after the end of the edition's day: 28 March ends at midnight on the 29th,
  // which leads to midnight on 5 April. Berlin is on summer time by then, hence 22:00 UTC and not
  // 23:00.
  EXPECT_EQ(editionTopicsExpiry("2025-03-28", "Europe/Berlin"), "2025-04-04T22:00:00Z");
  EXPECT_EQ(editionTopicsExpiry("28/03/2025", "Europe/Berlin"), "");
  EXPECT_TRUE(IsEditionAIKind("edition.topics"));
  EXPECT_FALSE(IsEditionAIKind("thread.summary"));
  EXPECT_EQ(editionIssueKey("  <ABC@Example.com> ", "e1"), "<abc@example.com>");
  // Without a message id the row's own id stands in, marked by a prefix that keeps it apart from
  // real message ids.
  EXPECT_EQ(editionIssueKey("", "e1"), "local:e1");
}

class EditionAIStoreTest : public db::ListsTest {
 protected:
  // The defaults describe a row that is readable at the test's now: version 1 and an expiry years
  // ahead. A test overrides just the property it wants to spoil.
  void Out(const std::string& kind, const std::string& subject, const std::string& payload, int version = 1,
           const std::string& expires = "2030-01-01T00:00:00Z") {
    db::AgentOutput o;
    o.GroupID = group_;
    o.Kind = kind;
    o.SubjectKey = subject;
    o.SourceMessageIDs = "[]";
    o.Payload = payload;
    o.PromptVersion = version;
    o.ProducedBy = "server";
    o.CreatedAt = "2025-03-28T12:00:00Z";
    o.ExpiresAt = expires;
    ASSERT_OK(db::PutAgentOutput(db(), o));
  }
};

TEST_F(EditionAIStoreTest, TheStoredOutputsOfTheRightVersionAreRead) {
  Out(kEditionSummaryKind, "<a1>", EncodeEditionSummaryPayload("one"));
  // Spoiled rows are skipped one by one: another prompt version here and an undecodable payload
  // next, neither of which stops <a1> from being read.
  Out(kEditionSummaryKind, "<a2>", EncodeEditionSummaryPayload("v2"), 2);
  Out(kEditionSummaryKind, "<b1>", "not json");
  Out(kEditionSummaryKind, "<old>", EncodeEditionSummaryPayload("old"), 1, "2025-03-01T00:00:00Z");
  // The subject of an unscoped edition's topics is its day and zone name joined by a bar.
  Out(kEditionTopicsKind, "2025-03-28|Europe/Berlin", DumpJSON(ToJSON(Topics({{"<a1>", "<a2>", "<b1>"}}))));
  FeedEdition e = Edition();
  e.GroupID = group_;
  // The edition has to contain this issue; otherwise its summary would be missing for want of an
  // issue and the expiry would go untested.
  e.Groups[0].Issues.push_back(Issue("old", 1));
  const TimePoint now = *ParseRFC3339("2025-03-28T13:00:00Z");
  EditionAICache c = ReadEditionAICache(Context(), &db(), &e, now);
  EXPECT_EQ(c.Summaries, (std::map<std::string, std::string>{{"<a1>", "one"}}));
  ASSERT_TRUE(c.Topics);
  EXPECT_EQ(c.TopicsCreatedAt, "2025-03-28T12:00:00Z");
  // Another scope is another subject.
  FeedEdition scoped = e;
  // The signature becomes part of the subject looked up, so topics stored for the whole group are
  // not found for a single account.
  scoped.SetScope(EditionScopeSig({"me@example.com"}));
  EXPECT_FALSE(ReadEditionAICache(Context(), &db(), &scoped, now).Topics);

  // Pruning goes by expiry alone: the row of version 2 and the undecodable one stay.
  auto pruned = PruneEditionAIOutputs(Context(), db(), now);
  ASSERT_OK(pruned);
  EXPECT_EQ(*pruned, 1) << "only the expired row";

  int asked = 0;
  FakeClock clock(now);
  // The callback always answers yes and counts its calls, which makes the hook's reuse of an
  // answer visible.
  auto hook = DeviceEditionAIHook([&](int64_t) { return ++asked > 0; }, db_, &clock);
  FeedEdition first = e, second = e;
  hook(Context(), first);
  hook(Context(), second);
  EXPECT_EQ(asked, 1) << "one question per group within 30 s";
  // What is remembered is the answer to whether AI is on, not the edition, so the second edition
  // is still filled.
  EXPECT_EQ(second.Mode, "topic");
  EXPECT_EQ(second.Groups[0].Issues[0].Summary, "one");
  // One second past the 30-second limit, so the hook has to ask again; the stored rows are far
  // from expiring.
  clock.Advance(std::chrono::seconds(31));
  FeedEdition third = e;
  hook(Context(), third);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace kestiva::services::edition
