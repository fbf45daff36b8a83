// The tool layer: the dispatcher's budget, names, clipping and proposals,
// MCP calls through the connector service against the loopback fake and
// the reference server, message references, phrase reading, and the
// proposal record.
#include "core/services/agenttools/tools.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/netguard/netguard.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/mcp/mcp_service.h"
#include "testing/fake_mcp/fake_mcp.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva::services::agenttools {
namespace {

// Builds a read tool that returns a fixed result. The arguments {"fail":true} make it fail
// instead, with an error of 6500 bytes, over the 6000-byte limit, so a test can see whether errors
// are clipped.
Tool ReadTool(std::string name, std::string result) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "Reads.";
  t.ArgsHint = "{}";
  t.Class = kRead;
  t.Run = [result](const Context&, ToolEnv&, std::string_view args) -> Result<std::string> {
    // Compared as raw text, so it relies on the arguments arriving as compact JSON without spaces.
    if (args == R"({"fail":true})") return Fail(Error::New(std::string(6500, 'e')));
    return result;
  };
  return t;
}

// Builds a write tool whose proposal sets only the text and the wording. Tool, Risk, GroupID and
// ID are left empty so the tests can check that the run fills them in.
Tool WriteTool(std::string name) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "PROPOSE a to-do.";
  t.ArgsHint = R"({"text":"…"})";
  t.Class = kWrite;
  t.Risk = "low";
  t.Propose = [](const Context&, ToolEnv&, std::string_view args) -> Result<ActionProposal> {
    ActionProposal p;
    auto j = ParseJSON(args);
    p.Args.Text = j && j->contains("text") ? (*j)["text"].get<std::string>() : "";
    if (p.Args.Text.empty()) return Fail(Error::New("say what to do (text)"));
    p.Say = "Add the to-do \"" + p.Args.Text + "\".";
    return p;
  };
  return t;
}

// Gives each test its own registry in place of the process's one, and an environment for mailbox 1
// without a database, connector service or free/busy host.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Register(WriteTool("task_add_note"));
    registry_.Register(ReadTool("agenda", "nothing today"));
    registry_.Register(ReadTool("tasks_week", std::string(7000, 'a')));
    std::string three;
    // Each euro sign takes three bytes, so this is 9000 bytes but only 3000 characters: over the
    // clip limit by one measure and under it by the other.
    for (int i = 0; i < 3000; ++i) three += "€";
    registry_.Register(ReadTool("working_hours_get", three));
    registry_.Register(ReadTool("free_busy", "busy"),
                       [](const ToolEnv& env) { return env.Host && env.Host->FreeBusyAvailable(env.GroupID); });
    env_.GroupID = 1;
    env_.Registry = &registry_;
  }
  // Takes a reply through parsing and dispatch together. The pointers passed on refer to the local
  // parse result, which outlives the call. A reply without a call fails the test here, so this
  // helper is not for unhandled replies.
  std::string Call(agentToolRun& run, std::string reply) {
    auto a = ParseSharedAction(reply);
    auto [text, handled] = run.dispatchAgentAction(Context(), a.mcp ? &*a.mcp : nullptr, a.tool ? &*a.tool : nullptr);
    EXPECT_TRUE(handled) << reply;
    return text;
  }
  ToolRegistry registry_;
  ToolEnv env_;
};

TEST_F(DispatchTest, TableOrderAndFreeBusy) {
  agentToolRun run(env_, 6);
  std::vector<std::string> names;
  for (const auto& t : run.table()) names.push_back(t.Name);
  // The table's order, whatever the order of registration; free_busy only
  // where free/busy can be read.
  EXPECT_EQ(names, (std::vector<std::string>{"tasks_week", "working_hours_get", "agenda", "task_add_note"}));
  EXPECT_EQ(Call(run, R"({"tool":"free_busy"})"),
            "There is no tool named \"free_busy\". Use {\"tool\":{\"list\":true}} to see the tools.");

  struct Host final : AgentToolHost {
    bool FreeBusyAvailable(int64_t) override { return true; }
    Result<std::string> FreeBusy(const Context&, int64_t, const std::vector<std::string>&, TimePoint,
                                 TimePoint) override {
      return std::string("[]");
    }
  };
  // The first run holds its own copy of the environment and a finished table, so the host is seen
  // only by a run built after this.
  env_.Host = std::make_shared<Host>();
  agentToolRun with_host(env_, 6);
  EXPECT_EQ(with_host.table().size(), 5u);
  EXPECT_EQ(with_host.table()[3].Name, "free_busy");
}

TEST_F(DispatchTest, NamesBudgetAndClipping) {
  agentToolRun run(env_, 6);
  // The cases share one run and so one budget: their order matters, and the unknown and empty
  // names use up calls too. Names are trimmed but matched with case, so " agenda " is found and
  // "Agenda" is not.
  struct Case {
    const char* reply;
    std::string want;
  } cases[] = {
      {R"({"tool":"agenda"})", "TOOL agenda RESULT:\n\nnothing today"},
      {R"({"tool":{"name":" agenda "}})", "TOOL agenda RESULT:\n\nnothing today"},
      {R"({"tool":{"name":"Agenda"}})",
       "There is no tool named \"Agenda\". Use {\"tool\":{\"list\":true}} to see the tools."},
      {R"({"tool":{"name":"mcp.files"}})",
       "There is no tool named \"mcp.files\". Use {\"tool\":{\"list\":true}} to see the tools."},
      {R"({"tool":{"name":""}})",
       "To call a tool, give its name: {\"tool\":{\"name\":\"…\",\"args\":{…}}}. Use {\"tool\":{\"list\":true}} to "
       "see them."},
      {R"({"tool":{"name":"tasks_week"}})", "TOOL tasks_week RESULT:\n\n" + std::string(5975, 'a') + "…\n(cut — ask for less)"},
      // The seventh call on a budget of six runs nothing.
      {R"({"tool":"agenda"})", "You have used enough tool calls for this question. Finish now with what you have."},
  };
  // The 5975 in the clipped case is 6000 less the 25 characters of "TOOL tasks_week RESULT:" and
  // its two line breaks, since the header is clipped together with the result.
  for (const auto& c : cases) EXPECT_EQ(Call(run, c.reply), c.want) << c.reply;
  // Seven replies but six calls: the refused one is not counted.
  EXPECT_EQ(run.calls(), 6);

  // 3000 three-byte characters: nothing is cut, the note is added; an
  // error is never clipped.
  agentToolRun more(env_, 6);
  std::string text = Call(more, R"({"tool":{"name":"working_hours_get"}})");
  EXPECT_TRUE(text.ends_with("€\n(cut — ask for less)")) << text.substr(text.size() - 40);
  EXPECT_EQ(text.find("…"), std::string::npos);
  std::string failed = Call(more, R"({"tool":{"name":"agenda","args":{"fail":true}}})");
  EXPECT_EQ(failed, "TOOL agenda failed: " + std::string(6500, 'e'));
}

TEST_F(DispatchTest, ProposalsAreNumberedDeduplicatedAndCapped) {
  agentToolRun run(env_, 20);
  std::string first = Call(run, R"({"tool":{"name":"task_add_note","args":{"text":"a"}}})");
  ASSERT_EQ(run.proposals().size(), 1u);
  // Points into the run's vector, which may move its elements when a further proposal is stored.
  // The two calls that follow store none; p must not be read after the loop that adds "b" to "e".
  const ActionProposal& p = run.proposals()[0];
  EXPECT_EQ(p.ID.size(), 16u);
  EXPECT_EQ(p.Tool, "task_add_note");
  EXPECT_EQ(p.Risk, "low");
  EXPECT_EQ(p.GroupID, 1);
  EXPECT_EQ(first, "PROPOSED (id " + p.ID +
                       "): Add the to-do \"a\". — pending the user's approval. It has NOT been done. Tell the user "
                       "you proposed it.");
  EXPECT_EQ(Call(run, R"({"tool":{"name":"task_add_note","args":{"text":"a"}}})"),
            "PROPOSED already (id " + p.ID +
                "): Add the to-do \"a\". — pending the user's approval. Do not propose it again.");
  EXPECT_EQ(Call(run, R"({"tool":{"name":"task_add_note","args":{}}})"),
            "TOOL task_add_note could not be proposed: say what to do (text)");
  for (const char* t : {"b", "c", "d", "e"}) {
    Call(run, std::string(R"({"tool":{"name":"task_add_note","args":{"text":")") + t + "\"}}}");
  }
  ASSERT_EQ(run.proposals().size(), 5u);
  // A sixth is refused, a duplicate too.
  for (const char* t : {"f", "a"}) {
    // The cap is tested before the duplicate check, so "a" gets the cap text and not its "PROPOSED
    // already" one.
    EXPECT_EQ(Call(run, std::string(R"({"tool":{"name":"task_add_note","args":{"text":")") + t + "\"}}}"),
              "You have proposed enough actions for this question. Finish now and say what you proposed.");
  }
}

// ---- MCP through the connector service.

class MCPDispatchTest : public DispatchTest {
 protected:
  // Adds a mail database, the connector service and a loopback server named "a" for mailbox 1, the
  // group the base fixture sets. The server must be started before its URL can be added.
  void SetUp() override {
    DispatchTest::SetUp();
    ::setenv("KESTIVA_ENCRYPTION_KEY", "agenttools-test-key", 0);
    // The fake server listens on the loopback, so private addresses are allowed before it is
    // added. The setting outlives this object, which is why TearDown puts it back.
    netguard::SetAllowPrivateForTesting(true);
    auto db = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(db);
    db_ = *db;
    svc_ = std::make_unique<mcp::MCPService>();
    svc_->DB = db_;
    auto fake = testing::FakeMCPServer::Start();
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
    // "legacy" carries no annotations and is refused until allowed, unlike the two marked
    // read-only. "b.c" has a dot in its name to test how "mcp." names are split.
    fake_->SetTools({{"search", "Searches.", R"({"readOnlyHint":true})", "found", false},
                     {"b.c", "A dotted tool.", R"({"readOnlyHint":true})", "dotted ran", false},
                     {"legacy", "Old.", "", "legacy ran", false}});
    ASSERT_OK(svc_->AddHTTPServer(1, "a", fake_->URL(), ""));
    env_.MCP = svc_.get();
  }
  void TearDown() override {
    svc_.reset();
    netguard::SetAllowPrivateForTesting(false);
  }
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<testing::FakeMCPServer> fake_;
  std::unique_ptr<mcp::MCPService> svc_;
};

TEST_F(MCPDispatchTest, RoutesRefusesAndLists) {
  agentToolRun run(env_, 20);
  // A refusal by the connector service arrives as a "failed" text that still counts as handled.
  // Only the start is compared because some answers go on after it.
  struct Case {
    const char* reply;
    std::string want_start;
  } cases[] = {
      {R"({"tool":{"name":"mcp.a.b.c"}})", "MCP a.b.c RESULT:\n\ndotted ran"},
      {R"({"mcp":{"server":"a","tool":"search","args":{"q":"x"}}})", "MCP a.search RESULT:\n\nfound"},
      {R"({"mcp":{"server":"a","tool":"legacy"}})",
       "MCP a.legacy failed: \"legacy\" on \"a\" can modify data — enable it explicitly"},
      {R"({"mcp":{"server":"a","tool":"nope"}})", "MCP a.nope failed: tool \"nope\" is not listed by \"a\""},
      {R"({"mcp":{"server":"a"}})",
       "To call an MCP tool, name both a server and a tool. Use {\"mcp\":{\"list\":true}} first to see them."},
      {R"({"mcp":{"list":true}})", "CONNECTED MCP TOOLS:\n\n"},
  };
  for (const auto& c : cases) {
    std::string got = Call(run, c.reply);
    EXPECT_TRUE(got.starts_with(c.want_start)) << c.reply << " gave: " << got;
  }
  std::string listing = Call(run, R"({"tool":{"list":true}})");
  EXPECT_NE(listing.find("CONNECTED MCP TOOLS (call with"), std::string::npos);
  EXPECT_NE(listing.find("  - search: Searches."), std::string::npos);
  EXPECT_EQ(listing.find("legacy"), std::string::npos);  // not allowed, not shown

  // "a" is the only server of mailbox 1, so switching it off leaves the mailbox with no enabled
  // connector and the call is refused before it reaches the server.
  ASSERT_OK(db::SetMCPServerEnabled(*db_, 1, "a", false));
  agentToolRun off(env_, 20);
  EXPECT_EQ(Call(off, R"({"mcp":{"server":"a","tool":"search"}})"), "No MCP connectors are configured for this mailbox.");
}

TEST_F(MCPDispatchTest, EverythingServerWritingToolNeedsPermission) {
  auto cmd = testing::EverythingStdio();
  ASSERT_OK(svc_->AddLocalServer(1, "everything", cmd.program, cmd.args, {}));
  agentToolRun run(env_, 20);
  std::string refused = Call(run, R"({"mcp":{"server":"everything","tool":"toggle-simulated-logging"}})");
  EXPECT_EQ(refused,
            "MCP everything.toggle-simulated-logging failed: \"toggle-simulated-logging\" on \"everything\" can modify "
            "data — enable it explicitly in Settings → Connectors before the agent can use it.");
  // The same run succeeds after this: the permission is asked at the call and is not part of the
  // run's table. The second call also goes by the "mcp." name, so both routes reach the service.
  ASSERT_OK(svc_->SetAllowedTools(1, "everything", {"toggle-simulated-logging"}));
  std::string ran = Call(run, R"({"tool":{"name":"mcp.everything.toggle-simulated-logging"}})");
  EXPECT_TRUE(ran.starts_with("MCP everything.toggle-simulated-logging RESULT:\n\n")) << ran;
}

// ---- Message references.

TEST_F(MCPDispatchTest, MessageReferences) {
  db::NewAccountGroup ng;
  ng.Name = "Tool tests";
  auto g = db::CreateAccountGroup(*db_, ng);
  ASSERT_OK(g);
  env_.GroupID = g->ID;
  db::NewAccount a;
  a.GroupID = g->ID;
  a.Email = "me@example.com";
  a.Provider = "imap";
  auto acc = db::CreateAccount(*db_, a);
  ASSERT_OK(acc);
  auto folder = db_->Exec("INSERT INTO folders (account_id, remote_name) VALUES (?, 'INBOX')", {acc->ID});
  ASSERT_OK(folder);
  ASSERT_OK(db_->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, timestamp) "
      "VALUES ('m-1', ?, ?, 1, 'A', 'a@x', 's', 'p', '2026-01-01T00:00:00Z')",
      {acc->ID, folder->last_insert_id}));
  env_.DB = db_.get();
  env_.FocusEmailID = "m-1";
  // The text "3" is a position when there is a working set and a message id when there is none. A
  // 0 names nothing and leaves the focus message m-1, while a number the set does not know is an
  // error and does not fall back to it.
  struct Case {
    const char* json;  // the raw "emailId" value
    bool working_set;
    std::string want;  // the id, or "!" and the error
  } cases[] = {
      {"", false, "m-1"},
      {"0", false, "m-1"},
      {"\"m-1\"", false, "m-1"},
      {"\"3\"", true, "m-1"},
      {"\"3\"", false, "!that email is not here"},
      {"4", true, "!there is no message 4 in the working set"},
      {"true", false, "!emailId must be a number or a string"},
  };
  for (const auto& c : cases) {
    // A set that knows only number 3; the empty text is how it says that a number is absent.
    env_.WorkingSet = c.working_set ? std::function<std::string(int64_t)>([](int64_t n) {
      return n == 3 ? std::string("m-1") : std::string();
    })
                                    : nullptr;
    auto ref = ParseEmailRef(c.json);
    Result<db::EmailDB> got = ref ? email(env_, *ref) : Result<db::EmailDB>(Fail(ref.error()));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.json;
    } else {
      ASSERT_OK(got) << c.json;
      EXPECT_EQ(got->ID, c.want);
    }
  }
  // The message still exists, but its account belongs to the group created above, so only the
  // group check can refuse it.
  env_.GroupID = g->ID + 1;
  EXPECT_EQ(email(env_, std::nullopt).error().Message(), "that email is not in this mailbox");
  env_.FocusEmailID.clear();
  EXPECT_EQ(email(env_, std::nullopt).error().Message(), "name the email (emailId)");
}

// ---- Phrases.

// Reads "friday", "tuesday 3pm" and "9am" the way the date finder would,
// relative to a Wednesday.
class ScriptedDates final : public DateFinder {
 public:
  // Matches whole lower-case texts only, so the cases written "Friday" and "Tuesday 3pm" also
  // prove that phrases are lower-cased before they reach the finder. Hits count from midnight UTC
  // and the zone is ignored, which is enough because the test passes "UTC".
  std::vector<DateHit> FindDates(std::string_view text, TimePoint now, const std::string&,
                                 const DateFindOptions&) const override {
    using namespace std::chrono;
    auto day = floor<days>(now);
    std::string t(text);
    if (t == "friday") return {{"friday", day + days(2), "day", "mention", false, 0.8}};
    if (t == "tuesday 3pm") return {{"tuesday 3pm", day + days(6) + hours(15), "time", "mention", false, 0.8}};
    if (t == "9am") return {{"9am", day + hours(9), "time", "mention", false, 0.8}};
    return {};
  }
  std::string DayOf(TimePoint t, const std::string& zone) const override { return CalendarDates().DayOf(t, zone); }
};

TEST(Phrases, DaysAndInstants) {
  ScriptedDates dates;
  TimePoint now = *ParseRFC3339("2026-03-04T12:00:00Z");  // a Wednesday
  // "next week" is seven days on, the 11th. A date that does not exist, 30 February, gives no day
  // rather than rolling over into March. "9am" still names today although it is noon, since only
  // the day is asked for.
  struct DayCase {
    const char* phrase;
    std::optional<std::string> want;
  } days[] = {
      {"TOMORROW", "2026-03-05"}, {"next week", "2026-03-11"}, {" today ", "2026-03-04"},
      {"2026-03-20", "2026-03-20"}, {"2026-02-30", std::nullopt}, {"2026-03-09T08:00:00Z", "2026-03-09"},
      {"Friday", "2026-03-06"},   {"9am", "2026-03-04"},   {"gibberish", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : days) EXPECT_EQ(resolveDayPhrase(c.phrase, now, "UTC", dates), c.want) << c.phrase;

  // Here the same passed hour is refused, as 9am is before noon. An offset is turned into UTC, so
  // 10:00+01:00 is 09:00Z. A day without an hour and unreadable text have separate messages.
  struct InstantCase {
    const char* phrase;
    std::string want;  // RFC 3339, or "!" and the error
  } instants[] = {
      {"Tuesday 3pm", "2026-03-10T15:00:00Z"},
      {"2026-03-05T10:00:00+01:00", "2026-03-05T09:00:00Z"},
      {"2026-03-01T10:00:00Z", "!that time is in the past"},
      {"9am", "!that time is in the past"},  // an earlier hour of today
      {"", "!say when (a day and a time)"},
      {"friday", "!\"friday\" has no time of day; say it like \"Tuesday 3pm\", or use a slotIndex from free_slots"},
      {"someday", "!Kestiva cannot read the time \"someday\"; say it like \"Tuesday 3pm\""},
  };
  for (const auto& c : instants) {
    auto got = resolveInstantPhrase(c.phrase, now, "UTC", dates);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.phrase;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.phrase;
    } else {
      ASSERT_OK(got) << c.phrase;
      EXPECT_EQ(*got, *ParseRFC3339(c.want)) << c.phrase;
    }
  }
  EXPECT_EQ(normalizeWhenPhrase(" After Lunch "), "in lunch");
}

TEST(Phrases, WithTheCalendarDataFinder) {
  CalendarDates dates;
  TimePoint now = *ParseRFC3339("2026-03-04T12:00:00Z");  // a Wednesday
  EXPECT_EQ(resolveDayPhrase("Friday", now, "UTC", dates), "2026-03-06");
  // "next" and a weekday: that day of the following Monday-to-Sunday week.
  EXPECT_EQ(resolveDayPhrase("next Friday", now, "UTC", dates), "2026-03-13");
  auto tuesday = resolveInstantPhrase("Tuesday 3pm", now, "UTC", dates);
  ASSERT_OK(tuesday);
  EXPECT_EQ(*tuesday, *ParseRFC3339("2026-03-10T15:00:00Z"));
  // Days are read in the question's zone: late evening in New York is the
  // next day in UTC.
  TimePoint evening = *ParseRFC3339("2026-03-05T03:00:00Z");
  // 03:00 UTC on the 5th is 22:00 on the 4th there, five hours behind.
  EXPECT_EQ(resolveDayPhrase("today", evening, "America/New_York", dates), "2026-03-04");
}

// ---- The proposal record.

TEST(Proposal, RoundTripAndSameAs) {
  ActionProposal p;
  p.ID = "0123456789abcdef";
  p.Tool = "event_create";
  p.Say = "Create the event.";
  p.Risk = "outward";
  p.GroupID = 3;
  p.EmailID = "m-1";
  p.Args.Title = "Sync";
  p.Args.DurationMin = 30;
  p.Args.Event = R"({"summary":"Sync","attendees":[{"email":"b@x.org","name":"B"},{"email":"A@x.org","name":"A"}]})";
  std::string json = ActionProposalJSON(p);
  // Keys follow the order of the record, not of assignment: event comes before durationMin though
  // it was set after. The empty Message-ID and sender leave no key.
  EXPECT_EQ(json,
            R"({"id":"0123456789abcdef","tool":"event_create","args":{"title":"Sync","event":{"summary":"Sync",)"
            R"("attendees":[{"email":"b@x.org","name":"B"},{"email":"A@x.org","name":"A"}]},"durationMin":30},)"
            R"("say":"Create the event.","risk":"outward","groupId":3,"emailId":"m-1"})");
  auto back = ParseActionProposal(json);
  ASSERT_OK(back);
  EXPECT_EQ(ActionProposalJSON(*back), json);

  ActionProposal reordered = *back;
  reordered.Args.Event =
      R"({"attendees":[{"name":"A","email":"a@x.org"},{"email":"b@x.org","name":"B"}],"summary":"Sync"})";
  // Changes fields that must not count, so that from here on only the event decides.
  reordered.Say = "Other words.";
  reordered.Risk = "low";
  reordered.ID = "other";
  EXPECT_FALSE(p.sameAs(reordered));  // "A@x.org" vs "a@x.org" is not the same guest text
  // Now only the order differs, of the guests and of the keys, and neither counts.
  reordered.Args.Event =
      R"({"attendees":[{"name":"A","email":"A@x.org"},{"email":"b@x.org","name":"B"}],"summary":"Sync"})";
  EXPECT_TRUE(p.sameAs(reordered));
  ActionProposal other_mail = p;
  other_mail.EmailID = "m-2";
  EXPECT_FALSE(p.sameAs(other_mail));

  // Id, tool, args, say, risk and groupId are written even when empty or zero; only the optional
  // keys drop out.
  ActionProposal bare;
  bare.Tool = "task_add_note";
  EXPECT_EQ(ActionProposalJSON(bare), R"({"id":"","tool":"task_add_note","args":{},"say":"","risk":"","groupId":0})");
  EXPECT_EQ(ParseActionProposals("[" + json + "]").size(), 1u);
  EXPECT_TRUE(ParseActionProposals("not json").empty());
}

}  // namespace
}  // namespace kestiva::services::agenttools
