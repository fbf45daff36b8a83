/*
 * Checks the tag writers and readers against a database that the tests fill themselves: stored ask
 * tags, reader chips, due marks and the assistant's tag listing. A test usually stores messages
 * with Put, adds tag rows with Tags, calls one reader and compares plain strings. Dates are mostly
 * counted from the fixture's kNow, a Wednesday 5 June, so the weekday and month labels expected
 * here hold only for that day. The working-hours test sets its own clock instead, because its
 * outcome turns on the minute.
 */
#include "core/services/actionbox/tags.h"

#include <gtest/gtest.h>

#include "core/db/checklist/checklist.h"
#include "core/services/actionbox/fixture_test.h"
#include "core/services/agenttools/tools.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::actionbox {
namespace {

class TagsTest : public ActionBoxTest {
 protected:
  // PutClassifications takes one family per call, so a message with tags in several families needs
  // one call for each. A failed ASSERT_OK leaves only this helper; the calling test runs on.
  void Tags(const std::string& id, const std::string& family, const std::vector<std::pair<std::string, double>>& tags,
            const std::string& source = "rules") {
    std::vector<db::Classification> list;
    for (const auto& [tag, confidence] : tags) {
      db::Classification c;
      c.EmailID = id;
      c.Family = family;
      c.Tag = tag;
      c.Confidence = confidence;
      c.Source = source;
      list.push_back(c);
    }
    ASSERT_OK(db::PutClassifications(db(), id, family, 1, list));
  }
  // Keeps the order in which ClassificationsFor returns the rows, and the expected lists rely on
  // it. A failed read is reported by EXPECT_OK and then gives an empty list.
  std::vector<std::string> TagsOf(const std::string& id) {
    auto got = db::ClassificationsFor(db(), id);
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& c : *got) out.push_back(c.Tag);
    }
    return out;
  }
  // Flattens each chip to "kind|label|query", so a mismatch is readable in the test output. The
  // chip's Source is left out and therefore not compared.
  std::vector<std::string> Chips(const std::string& id) {
    auto got = ReaderTagChips(db_.get(), id, ZonedNow{kNow, tz::Zone::UTC()});
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& c : *got) out.push_back(c.Kind + "|" + c.Label + "|" + c.Query);
    }
    return out;
  }
  // The first ten characters of an RFC 3339 time are its date, so Day(-3) ends in "06-02" when
  // kNow is 5 June.
  static std::string Day(int offset) { return FormatRFC3339(kNow + days(offset)).substr(0, 10); }
};

// Each listed ask's message gets exactly its ask and outcome tags; a
// message of the window that is no longer listed loses them; older mail
// and other families keep theirs.
TEST_F(TagsTest, StoredAskTagsReplaceTheFamiliesOfTheWindow) {
  Put({.id = "a", .at = Ago(days(1))});
  Put({.id = "stale", .at = Ago(days(2))});
  Put({.id = "old", .at = Ago(days(40))});
  // "stale" starts with three families: its ask tag must be replaced, its outcome tag must go, and
  // its ai tag must survive the same call.
  Tags("stale", "ask", {{"ask:reply", 1}});
  Tags("stale", "outcome", {{"outcome:ask", 1}});
  Tags("stale", "ai", {{"ai:decision", 0.9}});
  Tags("old", "ask", {{"ask:bill", 1}});
  ActionAsk bill, other, mystery;
  // Two asks point at message "a", so their tags must add up: two ask tags and two outcome tags,
  // not just those of the last ask.
  bill.Email.ID = "a";
  bill.Group = "bill";
  other.Email.ID = "a";
  other.Group = "travel";
  mystery.Email.ID = "stale";
  mystery.Group = "presence-like";  // a group without an outcome tag
  auto n = box_.StoreAskClassifications(group_, {bill, other, mystery});
  ASSERT_OK(n);
  EXPECT_EQ(TagsOf("a"), (std::vector<std::string>{"ask:bill", "ask:travel", "outcome:information", "outcome:work"}));
  EXPECT_EQ(TagsOf("stale"), (std::vector<std::string>{"ai:decision", "ask:presence-like"}));
  EXPECT_EQ(TagsOf("old"), (std::vector<std::string>{"ask:bill"}));
  // An empty list is not a no-op: it clears the ask and outcome tags that the call above gave "a".
  ASSERT_OK(box_.StoreAskClassifications(group_, {}));
  EXPECT_TRUE(TagsOf("a").empty());
  // Group 0 is answered with success and a count of 0 rather than an error.
  auto none = box_.StoreAskClassifications(0, {bill});
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(TagsTest, ReaderChips) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, double>> tags;  // family, tag, confidence
    std::string tab;
    std::vector<std::string> chips;
  };
  // An ai chip comes straight from its tag, but the label for outcome:ask is picked by the ask
  // tags beside it. In the "also" case feed shows, while the message's own tab, "other" and the
  // fully confident vip tag do not. In the last case ai:unknown yields nothing, and the other five
  // tags would give five chips, so the tab chip, which comes last, is cut.
  const Case cases[] = {
      {"fyi once",
       {{"ai", "ai:fyi", 0.8}, {"outcome", "outcome:information", 1}},
       "imbox",
       {"kind|FYI|tag:fyi"}},
      {"waiting on them",
       {{"outcome", "outcome:ask", 1}, {"ask", "ask:waiting", 1}},
       "imbox",
       {"kind|Waiting on them|tag:ask:waiting"}},
      {"needs reply wins over waiting",
       {{"outcome", "outcome:ask", 1}, {"ask", "ask:waiting", 1}, {"ask", "ask:reply", 1}},
       "imbox",
       {"kind|Needs reply|tag:outcome:ask"}},
      {"no ask tag, no outcome chip", {{"outcome", "outcome:ask", 1}}, "imbox", {}},
      {"also another tab",
       {{"tab", "tab:feed", 0.6}, {"tab", "tab:imbox", 0.6}, {"tab", "tab:other", 0.5}, {"tab", "tab:vip", 1}},
       "imbox",
       {"also|Also: Feed|tag:tab:feed"}},
      {"at most four",
       {{"ai", "ai:decision", 0.9},
        {"ai", "ai:payment", 0.9},
        {"ai", "ai:legal", 0.9},
        {"ai", "ai:unknown", 0.9},
        {"outcome", "outcome:work", 1},
        {"tab", "tab:feed", 0.5}},
       "imbox",
       {"kind|Decision|tag:decision", "kind|Legal|tag:legal", "kind|Payment|tag:payment", "kind|To do|tag:outcome:work"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id for each case keeps the tags of one case out of the next.
    const std::string id = "chip-" + std::to_string(++n);
    Put({.id = id, .at = Ago(days(1)), .tab = c.tab});
    std::map<std::string, std::vector<std::pair<std::string, double>>> by_family;
    for (const auto& [family, tag, conf] : c.tags) by_family[family].push_back({tag, conf});
    for (const auto& [family, tags] : by_family) Tags(id, family, tags);
    EXPECT_EQ(Chips(id), c.chips) << c.name;
  }
  EXPECT_TRUE(Chips("no-such-message").empty());
}

// Due marks: a week past to half a year ahead, the earliest tag of a
// message, nothing for done mail or mail with an open to-do; the chip only
// for overdue mail.
TEST_F(TagsTest, DueMarksAndTheOverdueChip) {
  const ZonedNow now{kNow, tz::Zone::UTC()};  // Wednesday 5 June
  struct Case {
    int days;
    std::optional<std::string> label;
    const char* state;
  };
  // The rows sit on both sides of each boundary. Days 2 to 6 can be named by weekday, but day 7 is
  // a Wednesday again, like today, so from there on the label gives month and day.
  for (const Case& c : std::vector<Case>{{-8, std::nullopt, ""},
                                         {-7, "Overdue", "overdue"},
                                         {0, "Due today", "today"},
                                         {1, "Due tomorrow", "soon"},
                                         {2, "Due Fri", "soon"},
                                         {6, "Due Tue", "soon"},
                                         {7, "Due Jun 12", "later"},
                                         {183, "Due Dec 5", "later"},
                                         {184, std::nullopt, ""}}) {
    auto m = DueMarkFor(Day(c.days), now);
    if (!c.label) {
      EXPECT_FALSE(m) << c.days;
      continue;
    }
    ASSERT_TRUE(m) << c.days;
    EXPECT_EQ(m->Label, *c.label) << c.days;
    EXPECT_EQ(m->State, c.state) << c.days;
    EXPECT_EQ(m->Date, Day(c.days));
  }
  // The first string would be today if an unpadded month were accepted, so the empty result shows
  // that the YYYY-MM-DD form is required.
  EXPECT_FALSE(DueMarkFor("2024-6-05", now));
  EXPECT_FALSE(DueMarkFor("2024-02-30", now));

  Put({.id = "late", .at = Ago(days(5))});
  // The tag ten days ahead is listed first, yet the one three days past must win, which makes the
  // mark "Overdue" instead of a later date.
  Tags("late", "due", {{"due:" + Day(10), 1}, {"due:" + Day(-3), 1}}, "ai");
  Put({.id = "gone", .at = Ago(days(10))});
  Tags("gone", "due", {{"due:" + Day(-8), 1}});
  Put({.id = "today", .at = Ago(days(1))});
  Tags("today", "due", {{"due:" + Day(0), 1}});
  Put({.id = "done", .at = Ago(days(1))});
  Tags("done", "due", {{"due:" + Day(2), 1}});
  ASSERT_TRUE(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('done', ?)", {Ago(hours(1))}));
  Put({.id = "todo", .at = Ago(days(1))});
  Tags("todo", "due", {{"due:" + Day(2), 1}});
  db::ChecklistItem item;
  item.Text = "Pay it";
  item.UID = "u-todo";
  item.State = "open";
  item.SourceEmailID = "todo";
  item.MessageID = "<todo@test>";
  ASSERT_OK(db::AddManualChecklistTask(db(), group_, item));

  auto marks = DueMarksForEmails(db_.get(), {"late", "gone", "today", "done", "todo"}, now);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks["late"].Label, "Overdue");
  EXPECT_EQ(marks["late"].Source, "ai");
  EXPECT_EQ(marks["today"].State, "today");
  EXPECT_EQ(Chips("late"), (std::vector<std::string>{"due|Overdue|tag:due"}));
  EXPECT_TRUE(Chips("today").empty());
  EXPECT_TRUE(Chips("gone").empty());
}

// The group's marks read "today" in the user's working-hours zone: 13 hours
// ahead of UTC, half an hour after its midnight, it is already tomorrow.
TEST_F(TagsTest, DueMarksForTheGroupReadTodayInTheWorkingHoursZone) {
  TagReader reader;
  reader.DB = db_;
  FakeClock clock(*ParseRFC3339("2024-06-05T11:30:00Z"));  // 00:30 on 6 June in Tongatapu
  // The reader keeps a pointer to the clock, so the Advance further down changes what it takes for
  // today without a new reader.
  reader.clock = &clock;
  Put({.id = "bill", .at = Ago(days(1))});
  Tags("bill", "due", {{"due:2024-06-06", 1}});
  auto utc = reader.DueMarksForGroup(group_);
  ASSERT_OK(utc);
  EXPECT_EQ((*utc)["bill"].Label, "Due tomorrow");
  calendar::WorkingHours h = calendar::DefaultWorkingHours();
  h.TimeZone = "Pacific/Tongatapu";
  ASSERT_OK(calendar::writeWorkingHours(db(), h));
  auto zoned = reader.DueMarksForGroup(group_);
  ASSERT_OK(zoned);
  EXPECT_EQ((*zoned)["bill"].Label, "Due today");
  // Half an hour earlier it is still 5 June there too.
  clock.Advance(-hours(1));
  // The clock now stands at 10:30 UTC, which is 23:30 on 5 June in the zone.
  auto before = reader.DueMarksForGroup(group_);
  ASSERT_OK(before);
  EXPECT_EQ((*before)["bill"].Label, "Due tomorrow");
  auto none = reader.DueMarksForGroup(0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TagsTest, TheAssistantsTagListing) {
  // 25 messages exceed the listing's cap of 20. The ages grow with the index, so d100 is the
  // newest.
  for (int i = 0; i < 25; ++i) {
    const std::string id = "d" + std::to_string(100 + i);
    Put({.id = id, .name = "Ann Lee", .subject = "Bill " + std::to_string(i), .at = Ago(hours(i + 1))});
    Tags(id, "due", {{"due:" + Day(3), 1}});
  }
  Tags("d100", "outcome", {{"outcome:work", 1}});
  auto env = agenttools::newToolEnv(db_.get(), group_, "", "UTC");
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // A limit of 0 and one of 50 both end up as 20, and a leading "tag:" is dropped from the name.
  // The 21 line ends are the heading plus 20 messages.
  for (const char* args : {R"({"tag":"tag:due","limit":0})", R"({"tag":"due","limit":50})"}) {
    auto got = toolEmailsWithTag(Context(), env, args);
    ASSERT_OK(got);
    EXPECT_EQ(lines(*got), 21) << args;
    EXPECT_EQ(got->substr(0, got->find('\n')), "Emails tagged \"due\" (newest first, at most 20):") << args;
  }
  auto two = toolEmailsWithTag(Context(), env, R"({"tag":"due","limit":2})");
  ASSERT_OK(two);
  // Each row shows all the listed tags of its message, not only the one asked for, hence
  // outcome:work on d100. The escaped bytes are a long dash in UTF-8.
  EXPECT_EQ(*two, "Emails tagged \"due\" (newest first, at most 2):\n- emailId d100: Bill 0 \xE2\x80\x94 from Ann Lee (" +
                      Ago(hours(1)) + ") [tags: due:" + Day(3) + ", outcome:work]\n- emailId d101: Bill 1 \xE2\x80\x94 from Ann Lee (" +
                      Ago(hours(2)) + ") [tags: due:" + Day(3) + "]\n");
  auto none = toolEmailsWithTag(Context(), env, R"({"tag":"legal"})");
  ASSERT_OK(none);
  EXPECT_EQ(*none, "Emails tagged \"legal\" (newest first, at most 20):\n(none)\n");
  // Nothing is left once the prefix and the spaces are removed, and that is an error, unlike a tag
  // that no message carries.
  auto blank = toolEmailsWithTag(Context(), env, R"({"tag":" tag: "})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "name the tag (for example decision, paper_trail, due)");
  EXPECT_FALSE(toolEmailsWithTag(Context(), env, R"({"tag":7})"));
  EXPECT_EQ(focusTagLine(db_.get(), "d100"), "due:" + Day(3) + ", outcome:work");
}

}  // namespace
}  // namespace kestiva::services::actionbox
