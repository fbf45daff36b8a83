// The builder over a small real store: which groups and tabs appear, the
// rows of the unread list and of tab pages (snippet cut, own mail, notes,
// set-aside, resurfaced reminders at 71 and 73 hours), and the shape of a
// group without accounts.
#include "core/services/lumbet/builder.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::lumbet {
namespace {

const TimePoint kNow = *ParseRFC3339("2026-12-19T12:00:00Z");

class LumbetBuilderTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    builder_.DB = db_;
    builder_.clock = &clock_;
  }
  void Msg(const std::string& id, std::chrono::minutes age, const std::string& sender = "ann@example.com",
           const std::string& preview = "") {
    db::TestMsg m;
    m.id = id;
    m.split_inbox_id = "imbox";
    m.timestamp = FormatRFC3339(kNow - age);
    m.sender = sender;
    m.message_id = "<" + id + "@x>";
    m.thread_id = id;
    Insert(m);
    if (!preview.empty()) { ASSERT_OK(db().Exec("UPDATE emails SET preview = ? WHERE id = ?", {preview, id})); }
  }
  void Fired(const std::string& id, std::chrono::hours ago) {
    ASSERT_OK(db().Exec(
        "INSERT INTO email_snooze (email_id, snooze_until, created_at, kind, fired_at) VALUES (?, ?, ?, 'reminder', ?)",
        {id, FormatRFC3339(kNow - ago), FormatRFC3339(kNow - ago - std::chrono::hours(1)), FormatRFC3339(kNow - ago)}));
  }
  FakeClock clock_{kNow};
  LumbetBuilder builder_;
};

TEST_F(LumbetBuilderTest, RowsCarryTheirMarksAndTabPagesCutSnippets) {
  const std::string long_preview(200, 'p');
  Msg("plain", std::chrono::minutes(1), "ann@example.com", long_preview);
  Msg("mine", std::chrono::minutes(2), "ME@example.com ");
  Msg("fired71", std::chrono::minutes(3));
  Msg("fired73", std::chrono::minutes(4));
  Fired("fired71", std::chrono::hours(71));
  Fired("fired73", std::chrono::hours(73));
  ASSERT_OK(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('plain', 'ring')", {}));
  ASSERT_OK(db().Exec("INSERT INTO email_set_aside (email_id, set_aside_at) VALUES ('plain', ?)",
                      {FormatRFC3339(kNow - std::chrono::hours(2))}));
  std::vector<std::string> due_asked;
  builder_.Sources.DueMarks = [&](db::Database&, const std::vector<std::string>& ids, TimePoint) {
    due_asked.insert(due_asked.end(), ids.begin(), ids.end());
    return std::map<std::string, wire::LumbetDue>{{"plain", {"2026-12-20", "tomorrow", "soon", "subject"}}};
  };

  auto snap = builder_.BuildLumbetSnapshot(Context::Background(), {group_, 987654});
  ASSERT_EQ(snap.Groups.size(), 1u);  // the unknown group is skipped
  const auto& g = snap.Groups[0];
  EXPECT_EQ(g.Unread.Total, 4);
  ASSERT_EQ(g.Unread.Items.size(), 4u);
  const auto& plain = g.Unread.Items[0];
  EXPECT_EQ(plain.ID, "plain");
  EXPECT_EQ(plain.Snippet, long_preview);  // the unread list keeps the whole preview
  EXPECT_TRUE(plain.HasNote);
  EXPECT_TRUE(plain.SetAside);
  EXPECT_EQ(plain.SetAsideAt, UnixMillis(kNow - std::chrono::hours(2)));
  ASSERT_TRUE(plain.Due);
  EXPECT_EQ(plain.Due->Label, "tomorrow");
  EXPECT_TRUE(g.Unread.Items[1].Mine);
  EXPECT_FALSE(g.Unread.Items[1].Due);
  ASSERT_TRUE(g.Unread.Items[2].Resurfaced);
  EXPECT_EQ(g.Unread.Items[2].Resurfaced->Kind, "reminder");
  EXPECT_FALSE(g.Unread.Items[3].Resurfaced);
  EXPECT_FALSE(plain.Cloud);  // a desktop build of a local account
  EXPECT_EQ(g.SetAsideCount, 1);
  for (const auto& id : due_asked) EXPECT_NE(id, "mine");

  ASSERT_FALSE(g.Tabs.empty());
  EXPECT_EQ(g.Tabs[0].ID, "imbox");
  EXPECT_EQ(g.Tabs[0].Total, 4);
  ASSERT_FALSE(g.Tabs[0].Items.empty());
  EXPECT_EQ(g.Tabs[0].Items[0].Snippet, std::string(160, 'p'));
  for (const auto& t : g.Tabs) EXPECT_TRUE(t.ID == "imbox" || t.Total > 0) << t.ID;
  ASSERT_EQ(g.Accounts.size(), 1u);
  EXPECT_TRUE(g.Accounts[0].DefaultFrom);

  // On the hub every row with a Message-ID is a cloud row.
  builder_.ServerSide = true;
  auto hub = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  ASSERT_EQ(hub.Groups.size(), 1u);
  EXPECT_TRUE(hub.Groups[0].Unread.Items[0].Cloud);
  EXPECT_EQ(hub.Groups[0].Unread.Items[0].MessageID, "<plain@x>");
  EXPECT_EQ(hub.Groups[0].Unread.Items[0].Account, "me@example.com");
}

// The phone's glance shows what the desktop's lists show: the mail of an
// account this computer had only from the sync server and kept after
// another device removed it there, not that of one the user switched off;
// the phone writes only from an account this computer syncs.
TEST_F(LumbetBuilderTest, TheMailOfAnAccountRemovedElsewhereStaysOnThePhone) {
  const int64_t removed = AddAccount("removed@example.com"), off = AddAccount("off@example.com");
  ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = ?, cloud_mode = 1 WHERE id = ?",
                      {std::string(db::kHubMadeAuthMethod), removed}));
  auto gone = db::DeprovisionCloudAccount(db(), "removed@example.com");
  ASSERT_OK(gone);
  ASSERT_FALSE(gone->KeptActive);
  ASSERT_OK(db::SetAccountActive(db(), off, false));
  Msg("own", std::chrono::minutes(1));
  for (const auto& [id, account] : {std::pair<std::string, int64_t>{"kept", removed}, {"switched-off", off}}) {
    db::TestMsg m;
    m.id = id;
    m.account = account;
    m.folder = AddFolder(account, "INBOX", "inbox");
    m.split_inbox_id = "imbox";
    m.timestamp = FormatRFC3339(kNow - std::chrono::minutes(2));
    m.message_id = "<" + id + "@x>";
    m.thread_id = id;
    Insert(m);
  }

  auto snap = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  ASSERT_EQ(snap.Groups.size(), 1u);
  const auto& g = snap.Groups[0];
  EXPECT_EQ(g.Counts.Imbox, 2);
  EXPECT_EQ(g.Unread.Total, 2);
  std::vector<std::string> unread;
  for (const auto& it : g.Unread.Items) unread.push_back(it.ID);
  EXPECT_EQ(unread, (std::vector<std::string>{"own", "kept"}));
  ASSERT_FALSE(g.Tabs.empty());
  EXPECT_EQ(g.Tabs[0].ID, "imbox");
  EXPECT_EQ(g.Tabs[0].Total, 2);
  std::vector<std::string> listed;
  for (const auto& it : g.Tabs[0].Items) listed.push_back(it.ID);
  EXPECT_EQ(listed, (std::vector<std::string>{"own", "kept"}));
  ASSERT_EQ(g.Accounts.size(), 1u);
  EXPECT_EQ(g.Accounts[0].ID, account_);
}

TEST_F(LumbetBuilderTest, AGroupWithoutAccountsKeepsItsShape) {
  db::NewAccountGroup ng;
  ng.Name = "Empty";
  auto empty = db::CreateAccountGroup(db(), ng);
  ASSERT_OK(empty);
  auto snap = builder_.BuildLumbetSnapshot(Context::Background(), {empty->ID});
  ASSERT_EQ(snap.Groups.size(), 1u);
  EXPECT_EQ(wire::JSONText(snap.Groups[0]),
            "{\"id\":" + std::to_string(empty->ID) +
                R"(,"name":"Empty","aiEnabled":false,"summary":null,"priorities":[],"needsYou":[],)"
                R"("counts":{"imbox":0,"vip":0,"feed":0},"unread":{"total":0,"windowDays":30,"items":[]},"accounts":[]})");
  EXPECT_FALSE(snap.Calendar.has_value());
}

// The desktop asks the assistant for a group's recap and highlights once
// per state of its unread mail; a group without a model lists what the
// action box says needs the user instead.
TEST_F(LumbetBuilderTest, TheAssistantIsAskedAgainOnlyWhenTheUnreadMailMoves) {
  Msg("first", std::chrono::minutes(5));
  int summaries = 0, highlights = 0;
  bool with_model = true;
  builder_.Sources.AIEnabled = [&](int64_t) { return with_model; };
  builder_.Sources.AskSummary = [&](const Context&, int64_t, bool refresh) -> Result<wire::LumbetSummary> {
    EXPECT_FALSE(refresh);
    ++summaries;
    return wire::LumbetSummary{"recap " + std::to_string(summaries), 1, 1, "today"};
  };
  builder_.Sources.AskHighlights = [&](const Context&, int64_t, bool) -> Result<triage::InboxHighlightsResult> {
    ++highlights;
    triage::InboxHighlightsResult hi;
    hi.Highlights.emplace();
    hi.Highlights->push_back({0, "t", "first", "Lunch", "Ann", "asks you", false});
    return hi;
  };
  struct FakeAsks : agent::AskLister {
    Result<std::vector<agent::ActionAsk>> ListActionBox(int64_t) override {
      agent::ActionAsk a;
      a.Email.ID = "first";
      a.Email.Subject = "Lunch";
      a.Group = "reply";
      return std::vector<agent::ActionAsk>{a};
    }
  };
  builder_.Sources.ActionBox = std::make_shared<FakeAsks>();

  auto one = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  auto two = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(highlights, 1);
  for (const auto* snap : {&one, &two}) {
    const auto& g = snap->Groups.at(0);
    EXPECT_TRUE(g.AIEnabled);
    ASSERT_TRUE(g.Summary);
    EXPECT_EQ(g.Summary->Markdown, "recap 1");
    ASSERT_EQ(g.Priorities.size(), 1u);
    EXPECT_EQ(g.Priorities[0].EmailID, "first");
    EXPECT_TRUE(g.NeedsYou.empty());
  }

  Msg("second", std::chrono::minutes(1));  // a new newest unread message
  auto three = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  EXPECT_EQ(summaries, 2);
  EXPECT_EQ(three.Groups.at(0).Summary->Markdown, "recap 2");

  with_model = false;
  auto four = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  const auto& g = four.Groups.at(0);
  EXPECT_FALSE(g.Summary);
  EXPECT_TRUE(g.Priorities.empty());
  ASSERT_EQ(g.NeedsYou.size(), 1u);
  EXPECT_EQ(g.NeedsYou[0].Group, "reply");
  EXPECT_EQ(summaries, 2);
}

// A recap that failed and no highlights found are asked for again on the
// next build, though the unread mail did not move.
TEST_F(LumbetBuilderTest, NothingFromTheAssistantIsNotKept) {
  Msg("only", std::chrono::minutes(5));
  int asked = 0;
  builder_.Sources.AIEnabled = [](int64_t) { return true; };
  builder_.Sources.AskSummary = [&](const Context&, int64_t, bool) -> Result<wire::LumbetSummary> {
    ++asked;
    return Fail(Error::New("model timed out"));
  };
  builder_.Sources.AskHighlights = [](const Context&, int64_t, bool) -> Result<triage::InboxHighlightsResult> {
    return triage::InboxHighlightsResult{};
  };
  builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  auto again = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(again.Groups.at(0).Summary);
}

// Open to-dos and those done in the last three weeks; the message a to-do
// came from by its Message-ID when it has no local link.
TEST_F(LumbetBuilderTest, ToDosAreTheOpenOnesAndTheRecentlyDone) {
  Msg("bill", std::chrono::minutes(5));
  auto add = [&](const std::string& text, const std::string& state, const std::string& week, const std::string& mid) {
    ASSERT_OK(db().Exec(
        "INSERT INTO checklist_items (group_id, dedupe_key, text, state, created_at, updated_at, uid, source, "
        "message_id, week_of, due_at, sender, subject) VALUES (?, ?, ?, ?, '', '', ?, 'ai', ?, ?, '2026-12-24', "
        "'Ann', 'Bill')",
        {group_, "uid:" + text, text, state, text, mid, week}));
  };
  add("Pay the bill", "open", "2026-10-04", "<bill@x>");
  add("Done lately", "done", "2026-12-06", "");
  add("Done long ago", "done", "2026-11-22", "");
  auto snap = builder_.BuildLumbetSnapshot(Context::Background(), {group_});
  const auto& tasks = snap.Groups.at(0).Tasks;
  std::vector<std::string> texts;
  for (const auto& t : tasks) texts.push_back(t.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Pay the bill", "Done lately"}));
  EXPECT_EQ(tasks.at(0).EmailID, "bill");
  EXPECT_EQ(tasks.at(0).DueAt, "2026-12-24");
  EXPECT_EQ(tasks.at(0).Source, "ai");
  EXPECT_FALSE(snap.Groups.at(0).CanScheduleTasks);  // no calendar to write to
  EXPECT_TRUE(snap.Groups.at(0).Calendars.empty());  // a desktop build
}

TEST(LumbetListsTest, PrioritiesAreHighlightsThenTasksAtMostTwelve) {
  triage::InboxHighlightsResult hi;
  hi.Highlights.emplace();
  for (int i = 0; i < 10; ++i) hi.Highlights->push_back({0, "t", "h" + std::to_string(i), "Subj", "Ann", "why", false});
  hi.Tasks.emplace();
  for (int i = 0; i < 5; ++i) hi.Tasks->push_back({0, 0, "k" + std::to_string(i), "Bob", "Bill", "Pay", "Friday", "$5"});
  auto list = lumbetPriorities(hi);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[9].EmailID, "h9");
  EXPECT_EQ(list[10].EmailID, "k0");
  EXPECT_EQ(list[11].EmailID, "k1");
  EXPECT_EQ(list[10].Text, "Pay");
  EXPECT_EQ(list[10].Reason, "due Friday \xC2\xB7 $5");

  struct Case {
    std::string due, amount, want;
  } cases[] = {{"Friday", "", "due Friday"}, {" ", "$5", "$5"}, {"", "", ""}};
  for (const auto& c : cases) {
    triage::ExtractedTask t;
    t.Due = c.due;
    t.Amount = c.amount;
    EXPECT_EQ(taskReason(t), c.want) << c.due << "|" << c.amount;
  }
}

TEST(LumbetListsTest, NeedsYouDropsPresenceAndCalendarMailOutsideTheCalendarKinds) {
  auto ask = [](const std::string& id, const std::string& kind, const std::string& subject) {
    agent::ActionAsk a;
    a.Email.ID = id;
    a.Email.Subject = subject;
    a.Email.Sender.Email = "ann@example.com";
    a.Email.Timestamp = "2026-12-19T10:00:00Z";
    a.Group = kind;
    a.Reasons = {"asks you", "today"};
    return a;
  };
  const std::string invite = "Invitation: Planning @ Mon";
  std::vector<agent::ActionAsk> asks = {ask("p", "presence", "Here?"),     ask("r", "rsvp", invite),
                                        ask("c", "reply", invite),         ask("q", "reply", "Question"),
                                        ask("m", "reminder", invite)};
  auto list = needsYouFrom(asks);
  std::vector<std::string> ids;
  for (const auto& it : list) ids.push_back(it.EmailID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r", "q", "m"}));
  EXPECT_EQ(list[1].Reason, "asks you \xC2\xB7 today");
  EXPECT_EQ(list[1].Sender, "ann@example.com");
  EXPECT_TRUE(list[1].Unread);
  EXPECT_EQ(list[1].Ts, UnixMillis(*ParseRFC3339("2026-12-19T10:00:00Z")));
  std::vector<agent::ActionAsk> many(20, ask("x", "reply", "Question"));
  EXPECT_EQ(needsYouFrom(many).size(), 12u);
}

// An ask's row shows the message's preview under its subject, cut as a
// tab's rows are; an ask whose message has none shows none (never the
// subject a second time).
TEST(LumbetListsTest, NeedsYouCarriesTheMessagesPreview) {
  agent::ActionAsk a;
  a.Email.ID = "q";
  a.Email.Subject = "Question about the berth";
  a.Group = "reply";
  const std::string long_preview = std::string(150, 'a') + std::string(20, 'b') + "\xC3\xA9";
  a.Email.Preview = long_preview;
  agent::ActionAsk none = a;
  none.Email.ID = "n";
  none.Email.Preview = "";
  auto list = needsYouFrom({a, none});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Snippet, long_preview.substr(0, kRowSnippet));
  EXPECT_EQ(wire::JSONText(list[1]).find("snippet"), std::string::npos) << wire::JSONText(list[1]);
  EXPECT_NE(wire::JSONText(list[0]).find("\"snippet\":\"aaa"), std::string::npos);
}

}  // namespace
}  // namespace kestiva::services::lumbet
