// The action box in the real window (see page_harness.h) over the program's
// action box, tag and suggestion services and a database on disk: a bill
// and a direct question are listed under "Needs you" in the service's
// order, Done takes one away for good, the reader's mute suggestion mutes
// its conversation, and a bill's due date shows on its row.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/senders/classifications.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/actionbox/tags.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/senders/profile.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::Eventually;
using pagetest::Settles;
using pagetest::StartPageOn;
using pagetest::WaitFor;

// Each test writes mail straight into the fixture's database, starts a page on it, then drives and
// reads the DOM through scripts, and where a click should be stored it checks the tables too. The
// services are globals shared by all the tests: main binds their addresses to the page, and
// UseDatabase points them at the current database, so it has to run before a page uses them.
pagetest::ToPage g_events;
services::actionbox::ActionBoxService g_box;
services::actionbox::TagReader g_tags;
services::actionbox::InboxSuggestions g_suggestions;
// Stays empty until UseDatabase builds it from a complete set of options. It holds a pointer to
// g_events, which therefore has to outlive it.
std::optional<services::mailbox::MailboxActions> g_mailbox;
// Records the answers to suggestions.
services::senders::SenderProfileService g_profiles;

void UseDatabase(const std::shared_ptr<db::Database>& database) {
  g_box.DB = database;
  g_tags.DB = database;
  g_suggestions.DB = database;
  g_profiles.DB = database;
  services::mailbox::Options o;
  o.db = database;
  o.events = &g_events;
  // The ids passed in are ignored: any change marks every view dirty.
  o.mark_views_dirty = [](const std::vector<int64_t>&) { pagetest::g_views->MarkAllDirty(); };
  // emplace destroys the previous MailboxActions and builds the new one in the same storage, so
  // the address main bound still leads to the current object.
  g_mailbox.emplace(std::move(o));
}

using pagetest::Until;

// Rounds down, so the result is never ahead of the clock. At 12:00:00.7 it gives 12:00:00, and a
// message from Ago(2h) is already a full two hours old when the page shows its age.
TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
std::string Ago(std::chrono::seconds d) { return FormatRFC3339(Now() - d); }
// The first ten characters of the timestamp are the date: from 2031-03-05T09:00:00Z, DayIn(10)
// gives 2031-03-15.
std::string DayIn(int days) { return FormatRFC3339(Now() + std::chrono::hours(24 * days)).substr(0, 10); }

class ActionBoxPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // Comes after the base SetUp, since it hands db_ to the services.
    UseDatabase(db_);
  }
  // A message with the columns the rules read.
  void Mail(const db::Msg& m, const std::string& preview, const std::string& to, bool bulk = false) {
    // The row has to exist first: the UPDATE finds it by id and would change nothing otherwise.
    Put(m);
    Exec(nullptr, "UPDATE emails SET preview = ?, to_addrs = ?, list_unsubscribe = ? WHERE id = ?",
         {preview, to, bulk ? db::Value(std::string("<https://x.example/u>")) : db::Value(), m.id});
  }
  void Bill() {
    // The tests look for these values again: the amount and the DayIn(10) date as the ask's
    // reasons, and t-bill as the key of its stored state. The last argument gives the mail an
    // unsubscribe header.
    Mail({.id = "bill", .thread_id = std::string("t-bill"), .sender = "billing@power.example",
          .sender_name = "Power Co", .subject = "Your December invoice", .ts = Ago(std::chrono::hours(30))},
         "Amount due: $84.20. Payment due by " + DayIn(10) + ".", R"(["me@example.com"])", true);
  }
  void Question() {
    Mail({.id = "ask", .thread_id = std::string("t-ask"), .sender = "ann@corp.example", .sender_name = "Ann Ames",
          .subject = "Contract", .ts = Ago(std::chrono::hours(2))},
         "Can you send me the signed contract?", R"(["me@example.com"])");
  }
  Json OpenNeedsYou() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(Until("const b = document.querySelector('.needs-you-entry'); return b ? click(b) : null;"), true);
    return Listed();
  }
  // The listed asks as "heading: email id", in the page's order.
  Json Listed() {
    // An empty list answers null, the same as a pane not drawn yet, so this suits only tests that
    // expect at least one ask.
    return Until(
        "const v = document.querySelector('.needs-you'); if (!v) return null;"
        "const out = [...v.querySelectorAll('.ask-group')].flatMap((g) => [...g.querySelectorAll('.ask')]"
        "  .map((a) => g.querySelector('h3').textContent + ': ' + a.dataset.emailId));"
        "return out.length ? out : null;");
  }
};

TEST_F(ActionBoxPageTest, ABillAndAQuestionNeedYouAndDoneStaysDoneAfterAReload) {
  Bill();
  Question();
  StartPageOn(db_, group_);
  EXPECT_EQ(Until("const c = document.querySelector('.needs-you-entry .count'); return c ? c.textContent : null;"), "2");
  EXPECT_EQ(OpenNeedsYou(), Json({"Bills: bill", "Needs your reply: ask"}));
  // The whole array is compared, so an extra, missing or reordered reason fails. The date is the
  // one Bill wrote into the preview.
  EXPECT_EQ(Until("const r = [...document.querySelectorAll('.ask[data-email-id=\"bill\"] .ask-reason')]"
                  ".map((e) => e.textContent); return r.length ? r : null;"),
            Json({"amount \"$84.20\"", "due by \"" + DayIn(10) + "\""}));
  // The question came two hours ago: it has waited hours, not a day.
  EXPECT_EQ(Until("const r = [...document.querySelectorAll('.ask[data-email-id=\"ask\"] .ask-reason')]"
                  ".map((e) => e.textContent); return r.length ? r : null;"),
            Json({"asks \"Can you send me the signed contract?\"", "no reply in 2h"}));
  ASSERT_EQ(Until("const b = byText('.ask[data-email-id=\"bill\"] .ask-actions button', 'Done');"
                  "return b ? click(b) : null;"),
            true);
  // Answers only when exactly one ask is left; which one it is gets checked by the comparison.
  EXPECT_EQ(Until("const v = [...document.querySelectorAll('.needs-you .ask')].map((a) => a.dataset.emailId);"
                  "return v.length === 1 ? v : null;"),
            Json({"ask"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_ask_state WHERE thread_key = 't-bill' AND state = 'done'"), 1);
  // Undo brings it back; done again, it stays done on a fresh page.
  ASSERT_EQ(Until("const b = byText('.ask-undo button', 'Undo'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("return document.querySelectorAll('.needs-you .ask').length === 2 ? true : null;"), true);
  ASSERT_EQ(Until("const b = byText('.ask[data-email-id=\"bill\"] .ask-actions button', 'Done');"
                  "return b ? click(b) : null;"),
            true);
  // Counts the whole table without a filter, so done, undone and done again must end as a single
  // row. Waiting for it here also puts the check before the page is replaced.
  EXPECT_TRUE(Settles("the ask answered Done kept as one state", [&] { return Count("SELECT COUNT(*) FROM thread_ask_state"); }, 1));
  // A new page on the same database: the bill can stay away only because of what was stored.
  StartPageOn(db_, group_);
  EXPECT_EQ(OpenNeedsYou(), Json({"Needs your reply: ask"}));
}

// The middle pane shows one view: with Needs you open, choosing another
// entry in the sidebar shows that entry's view, not Needs you under a new
// highlight; a place brings its list back.
TEST_F(ActionBoxPageTest, ChoosingAnotherEntryWhileNeedsYouIsOpenChangesThePane) {
  Bill();
  StartPageOn(db_, group_);
  struct Case {
    const char* entry;  // the sidebar entry's name
    const char* pane;   // what the middle pane then holds
  } cases[] = {
      {"Receipts", "section.receipts"},
      {"Edition", "section.edition"},
      {"Highlights", ".highlights"},
      {"Archive", "section.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Opened again each round, since the previous choice replaced the pane.
    OpenNeedsYou();
    ASSERT_EQ(Until("const b = [...document.querySelectorAll('.sidebar .place')].find((x) =>"
                    "  x.querySelector('.name')?.textContent === " + Json(c.entry).dump() + ");"
                    "return b ? click(b) : null;"),
              true);
    // Both conditions sit in one script, so the old list and the new pane showing together does
    // not pass.
    EXPECT_EQ(Until("return !document.querySelector('.needs-you') && document.querySelector(" + Json(c.pane).dump() +
                    ") ? true : null;"),
              true);
    // Collects all highlighted entries, so a second highlight left behind fails the comparison.
    EXPECT_EQ(Until("const cur = [...document.querySelectorAll('.sidebar .place.current .name')].map((n) => n.textContent);"
                    "return cur.length ? cur : null;"),
              Json({c.entry}));
  }
}

TEST_F(ActionBoxPageTest, TheMuteSuggestionsYesMutesTheConversation) {
  const char* senders[] = {"xia@corp.example", "yul@corp.example", "zed@corp.example"};
  for (int i = 0; i < 8; ++i) {
    // Eight messages in one thread, from 10 down to 3 hours ago. The senders take turns (xia and
    // yul write three each, zed two), and only the first two messages are read, leaving six
    // unread.
    Mail({.id = "m" + std::to_string(i), .thread_id = std::string("t-busy"), .sender = senders[i % 3],
          .sender_name = "Team", .subject = "Incident review", .ts = Ago(std::chrono::hours(10 - i)), .read = i < 2},
         "Notes from the review.", R"(["team@corp.example"])");
  }
  StartPageOn(db_, group_);
  ASSERT_EQ(Until(pagetest::kRowBy + "const r = rowBy('Incident review'); return r ? click(r) : null;"), true);
  EXPECT_EQ(Until("const c = document.querySelector('.suggestion-card[data-kind=\"mute_thread\"] .suggestion-headline');"
                  "return c ? c.textContent : null;"),
            "Mute this conversation?");
  ASSERT_EQ(Until("const b = byText('.suggestion-card button', 'Yes'); return b ? click(b) : null;"), true);
  EXPECT_TRUE(Settles("the conversation muted",
                      [&] { return Count("SELECT COUNT(*) FROM thread_mutes WHERE thread_id = 't-busy'"); }, 1));
  // The answer is stored apart from the mute, with the thread id as its target, so both tables are
  // checked.
  EXPECT_TRUE(Settles(
      "the suggestion noted as accepted",
      [&] {
        return Count("SELECT COUNT(*) FROM sender_suggestion_state WHERE target = 't-busy' AND kind = 'mute_thread' "
                     "AND state = 'accepted'");
      },
      1));
}

TEST_F(ActionBoxPageTest, ABillsDueDateShowsOnItsRow) {
  Bill();
  db::Classification due;
  due.EmailID = "bill";
  due.Family = "due";
  // Tomorrow, while the bill's own text says ten days: "Due tomorrow" can come only from this
  // stored classification.
  due.Tag = "due:" + DayIn(1);
  due.Confidence = 1;
  ASSERT_OK(db::PutClassifications(db(), "bill", "due", 1, {due}));
  StartPageOn(db_, group_);
  EXPECT_EQ(Until(pagetest::kRowBy + "const r = rowBy('Your December invoice');"
                  "const d = r?.querySelector('.due'); return d ? d.textContent : null;"),
            "Due tomorrow");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& database) {
    // Must run before the addresses are taken below, because g_mailbox is empty until then and may
    // not be dereferenced.
    UseDatabase(database);
    bound.actionbox = &g_box;
    bound.tag_reader = &g_tags;
    bound.inbox_suggestions = &g_suggestions;
    bound.mailbox = &*g_mailbox;
    // Drops the work it is given, so no detached job of the profile service runs during these
    // tests.
    g_profiles.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
    bound.sender_profiles = &g_profiles;
  };
  extras.use_database = UseDatabase;
  // Destroys the mailbox actions in the harness's shutdown step instead of leaving them to the
  // destruction of globals at exit.
  extras.shutdown = [] { g_mailbox.reset(); };
  return pagetest::RunPageTests("frontend_actionbox_test", std::move(extras));
}
