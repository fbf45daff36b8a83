// The assistant's screens in the real window (see page_harness.h) over the
// program's assistant, reply-draft and command-intent services, a database
// on disk and a scripted model: the highlights panel (a pick marked done
// leaves and stays gone; what the user does with a pick's mail counts for
// its sender; topic lists with their descriptions, renamed, hidden and
// shown), an answer whose source opens the message, a draft that fills the
// composer, and a palette that asks before it trashes.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/checklist/checklist.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/intent/intent.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/replydraft/replydraft.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// Answers each feature by its prompt: the ranking picks the first
// candidate; the inbox question searches Ann's mail, then answers from the
// first new row; a draft is one sentence; the palette trashes.
class PageModel : public agent::llm::Completer {
 public:
  // The request is told apart by words in its system prompt, tested in this order; a prompt that
  // holds none of the three phrases is taken for the inbox question. The model keeps no state, so
  // the same request gets the same reply in each test.
  Result<agent::llm::CompletionResp> Complete(const Context&, const agent::llm::CompletionReq& req) const override {
    agent::llm::CompletionResp r;
    r.Model = "page-model";
    const std::string& sys = req.SystemPrompt;
    if (sys.find("triage") != std::string::npos) {
      // APickMarkedDoneLeavesThePanelAndStaysGone compares this reason word for word with the
      // row's text.
      r.Content = R"({"picks":[{"n":1,"why":"Waiting on your signature"}]})";
    } else if (sys.find("draft a reply") != std::string::npos) {
      r.Content = "Thanks Ann, I will sign it today.";
    } else if (sys.find("into commands") != std::string::npos) {
      r.Content = R"({"steps":[{"id":"trash"}],"say":"Trash it"})";
    } else if (req.Messages.size() == 1) {
      // A single message is the question's first round: the reply asks for a search, and the
      // answer comes only when the service calls again with more messages.
      r.Content = R"({"search":{"from":"ann"}})";
    } else {
      const std::string& last = req.Messages.back().Content;
      // The phrase is 13 characters long, so for "now numbered 3" the parse starts at the 3, and
      // atoi stops at the first character that is no digit. Without the phrase n is 1.
      size_t at = last.find("now numbered ");
      int n = at == std::string::npos ? 1 : std::atoi(last.c_str() + at + 13);
      // The bold marks have to reach the page as a strong element, which the test waits for; the
      // number in sources has to lead back to the mail.
      r.Content = R"({"answer":"Ann sent **the contract**.","sources":[)" + std::to_string(n) + "]}";
    }
    return r;
  }
};

// The services are globals because the bound services hold their addresses. For another database
// main's wire sets them up again in place.
services::assistant::EmailAskService g_ask;
services::replydraft::ReplyDraftService g_drafts;
services::intent::CommandIntentService g_intent;
// Optional, because it is built from options that name the database, which exists only once wire
// runs.
std::optional<services::mailbox::MailboxActions> g_mailbox;
// Counts the calls of g_ask.NudgeLearning; atomic, so the count holds whichever thread makes them.
std::atomic<int> g_nudges{0};  // the learning distiller's nudges

class PageEvents final : public events::Emitter {
 public:
  // Passes a service's event on to the running page as JSON text. With no app running the event is
  // dropped.
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (pagetest::g_app) pagetest::g_app->Emit(name, DumpJSON(payload));
  }
  bool IsAppFocused() const override { return true; }
};
// The mailbox options keep a plain pointer to this, so it has to live as long as g_mailbox does.
PageEvents g_events;

using pagetest::Until;

// Each test writes its mail first and then starts a page on the same database, so it can compare
// what the page shows with the rows behind it.
class HighlightsPageTest : public db::ListsTest {
 protected:
  void OpenHighlights() {
    // The script answers null until the sidebar has the entry, which makes Until try again. The
    // text sits in an inner element, so the click goes to the button around it.
    ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Highlights'); return b ? click(b.closest('button')) : null;"),
              true);
  }
  // The signals recorded for the group, as "action sender email".
  std::vector<std::string> Signals() {
    std::vector<std::string> out;
    auto rows = db().Query("SELECT action, sender, email_id FROM agent_signals WHERE group_id = ? ORDER BY id", {group_});
    // A failed query comes back as one line with its message, so a comparison shows the cause and
    // a wait for four signals cannot take it for success.
    if (!rows) return {rows.error().Message()};
    while (rows->Next()) out.push_back(rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2));
    return out;
  }
};

// What the user does with a highlight's mail reaches the sender's score
// and the learning distiller: opening it, replying, setting it aside and
// marking it done.
TEST_F(HighlightsPageTest, WhatTheUserDoesWithAHighlightCountsForItsSender) {
  Put({.id = "contract", .message_id = std::string("<c@example.com>"), .thread_id = std::string("t-contract"),
       .sender = "ann@example.com", .sender_name = "Ann", .subject = "Contract for review",
       .ts = "2025-03-03T09:00:00Z"});
  // The counter is shared by all tests of the process, so it starts from zero before the page can
  // add to it.
  g_nudges = 0;
  StartPageOn(db_, group_);
  OpenHighlights();
  // Put in front of the scripts below, so each try looks the highlight up afresh. It may not be
  // there yet, hence the checks on h in each of them.
  const std::string item = "const h = document.querySelector('.highlight-list .highlight');";
  ASSERT_EQ(Until(item + "const b = h?.querySelector('.subject'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const h = document.querySelector('.reader .title-row h2'); return h ? h.textContent : null;"),
            "Contract for review");
  // The third argument keeps the search inside the highlight, so a button with the same text
  // elsewhere in the window is not taken.
  ASSERT_EQ(Until(item + "const b = h && byText('button', 'Reply', h); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("return document.querySelector('.composer-body') ? true : null;"), true);
  ASSERT_EQ(Until(item + "const b = h && byText('button', 'Set aside', h); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until(item + "const n = h?.querySelector('.set-aside-note'); return n ? n.textContent : null;"), "Set aside");
  // The note in the page and the row in the database are checked separately, the row through a
  // callable so that it can be read again until it is there.
  EXPECT_TRUE(pagetest::Settles("the message set aside",
                                [&] { return Count("SELECT COUNT(*) FROM email_set_aside WHERE email_id = 'contract'"); }, 1));
  // Done comes last because it takes the highlight out of the list, and the scripts built on item
  // would then find nothing to click.
  ASSERT_EQ(Until(item + "const b = h && byText('button', 'Done', h); return b ? click(b) : null;"), true);
  // Waits for the count alone; the comparison after it then shows exactly which signal differs, in
  // the order they were recorded.
  ASSERT_TRUE(pagetest::Eventually([&] { return Signals().size() == 4; })) << Signals().size();
  EXPECT_EQ(Signals(), (std::vector<std::string>{"open ann@example.com contract", "reply ann@example.com contract",
                                                 "set_aside ann@example.com contract", "done ann@example.com contract"}));
  auto scores = db::SenderSignalScores(db(), group_);
  ASSERT_OK(scores);
  // The terms stand in the order of the four signals above and make 6.
  EXPECT_EQ((*scores)["ann@example.com"], 1 + 2 + 1 + 2);
  EXPECT_EQ(g_nudges.load(), 4);
}

// A topic list is made with what belongs in it, renamed, hidden and shown
// again.
TEST_F(HighlightsPageTest, ATopicListIsMadeWithItsDescriptionRenamedHiddenAndShown) {
  StartPageOn(db_, group_);
  OpenHighlights();
  // The form is found by its label, as the rename form has the same class. While the button is
  // disabled the script answers null, and the next try types both values again, which replaces the
  // text instead of adding to it.
  ASSERT_EQ(Until(R"JS(
    const f = document.querySelector('form.topic-form[aria-label="New topic list"]');
    if (!f) return null;
    type(f.querySelector('input[aria-label="List name"]'), 'School');
    type(f.querySelector('input[aria-label="What belongs in it"]'), 'Forms and trips');
    const b = byText('button', 'Add list', f);
    return b && !b.disabled ? click(b) : null;)JS"),
            true);
  EXPECT_EQ(Until("const l = document.querySelector('.topic-list .topic-description'); return l ? l.textContent : null;"),
            "Forms and trips");
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Rename the list School\"]'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(R"JS(
    const f = document.querySelector('form.topic-form[aria-label="Rename the list School"]');
    if (!f) return null;
    type(f.querySelector('input[aria-label="List name"]'), 'School 2025');
    type(f.querySelector('input[aria-label="What belongs in it"]'), 'Forms, trips and fees');
    return click(byText('button', 'Save', f));)JS"),
            true);
  // Until ends at the first answer that is not null, so the script holds back the description
  // until the new name shows; otherwise it could return the old one.
  EXPECT_EQ(Until("const n = document.querySelector('.topic-list .topic-name');"
                  "return n && n.textContent === 'School 2025' ? document.querySelector('.topic-list .topic-description').textContent : null;"),
            "Forms, trips and fees");
  // Read once without waiting, so this relies on the page showing the new name only after the row
  // is saved.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topic_lists WHERE name = 'School 2025' AND description = 'Forms, trips and fees' "
                  "AND is_active = 1"),
            1);
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Hide the list School 2025\"]'); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return !document.querySelector('.topic-list') && document.querySelector('.topic-hidden li') ? true : null;"),
            true);
  // Hiding keeps the row and only clears is_active, which is why the list can be shown again with
  // its name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topic_lists WHERE name = 'School 2025' AND is_active = 0"), 1);
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Show the list School 2025\"]'); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.topic-list') && !document.querySelector('.topic-hidden') ? true : null;"),
            true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM topic_lists WHERE name = 'School 2025' AND is_active = 1"), 1);
}

// The model picks candidate 1 whenever it is asked, so an empty panel on the second page has to
// come from the stored state and not from the model.
TEST_F(HighlightsPageTest, APickMarkedDoneLeavesThePanelAndStaysGone) {
  Put({.id = "contract", .message_id = std::string("<c@example.com>"), .thread_id = std::string("t-contract"),
       .sender = "ann@example.com", .sender_name = "Ann", .subject = "Contract for review",
       .ts = "2025-03-03T09:00:00Z"});
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Highlights'); return b ? click(b.closest('button')) : null;"),
            true);
  Json row = Until(R"JS(
    const h = document.querySelector('.highlight-list .highlight');
    return h ? [h.querySelector('.subject').textContent, h.querySelector('.why').textContent] : null;)JS");
  // Stops the test here if no row came, since the lines below index into the answer.
  ASSERT_TRUE(row.is_array());
  EXPECT_EQ(row[0], "Contract for review");
  EXPECT_EQ(row[1], "Waiting on your signature");
  ASSERT_EQ(Until("const b = byText('.highlight-list .highlight button', 'Done'); return b ? click(b) : null;"), true);
  // Two conditions in one: null while a highlight is still listed, then true only once the closed
  // part is there as well.
  ASSERT_EQ(Until("return document.querySelector('.highlight-list .highlight') ? null : "
                  "document.querySelector('.highlight-closed') ? true : null;"),
            true);
  // The second page reads the same database, so the closed state has to be stored before that page
  // starts.
  EXPECT_TRUE(pagetest::Settles(
      "the pick closed as done",
      [&] { return Count("SELECT COUNT(*) FROM highlight_items WHERE state = 'done' AND email_id = 'contract'"); }, 1));
  // A fresh page: the panel ranks again and the closed pick stays away.
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Highlights'); return b ? click(b.closest('button')) : null;"),
            true);
  // The tasks below say "No open tasks." while the picks still load.
  EXPECT_EQ(Until("const e = document.querySelector('.highlights .highlight-list, .highlights .empty:not(.tasks-empty)');"
                  "return e && e.matches('.empty') ? e.textContent : null;"),
            "Nothing stands out right now.");
}

TEST_F(HighlightsPageTest, AnAnswersSourceOpensTheMessageAndADraftFillsTheComposer) {
  Put({.id = "contract", .message_id = std::string("<c@example.com>"), .thread_id = std::string("t-contract"),
       .sender = "ann@example.com", .sender_name = "Ann", .subject = "Contract for review",
       .ts = "2025-03-03T09:00:00Z"});
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES ('contract', 'Please sign by Friday.')"));
  // Replaces the fixed date with the present time, cut to whole seconds, before the page first
  // reads the mail.
  ASSERT_OK(db().Exec("UPDATE emails SET timestamp = ? WHERE id = 'contract'",
                      {FormatRFC3339(std::chrono::floor<std::chrono::seconds>(RealClock().Now()))}));
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("const b = byText('.sidebar .place .name', 'Assistant'); return b ? click(b.closest('button')) : null;"),
            true);
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.assistant-panel input');
    if (!i) return null;
    type(i, 'What did Ann send?');
    return true;)JS"),
            true);
  // Sent in a step of its own, because the button is enabled only after the page has taken in the
  // typed question.
  ASSERT_EQ(Until("const b = document.querySelector('.assistant-panel .ask-form button[type=submit]'); "
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  // An answer element without bold text counts as not ready, so the wait lasts through both rounds
  // with the model.
  Json answer = Until(R"JS(
    const a = document.querySelector('.assistant-panel .ask-answer');
    return a && a.querySelector('strong') ? a.querySelector('strong').textContent : null;)JS");
  EXPECT_EQ(answer, "the contract");
  // Opening the right message shows that the row number the model quoted was turned back into the
  // mail it stood for.
  ASSERT_EQ(Until("const b = byText('.ask-sources button', 'Contract for review'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const h = document.querySelector('.reader .title-row h2'); return h ? h.textContent : null;"),
            "Contract for review");

  ASSERT_EQ(Until("const b = byText('.reader .toolbar button', 'Draft reply'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.draft-reply button', 'Draft'); return b ? click(b) : null;"), true);
  // Looks for part of the sentence, so other text in the composer does no harm.
  EXPECT_EQ(Until(R"JS(
    const c = document.querySelector('.composer-body');
    return c && c.textContent.includes('I will sign it today') ? true : null;)JS"),
            true);
}

TEST_F(HighlightsPageTest, APaletteDeleteAsksBeforeAnythingMoves) {
  Put({.id = "promo", .message_id = std::string("<p@example.com>"), .thread_id = std::string("t-promo"),
       .sender = "shop@example.com",
       .sender_name = "Shop", .subject = "Big sale", .ts = "2025-03-03T09:00:00Z"});
  StartPageOn(db_, group_);
  // The model's reply names only the command and no mail, so the row is clicked first to give it
  // something to act on.
  ASSERT_EQ(WaitFor(pagetest::kRowBy + "const r = rowBy(" + pagetest::Quoted("Big sale") +
                    "); if (!r) return null; r.click(); return true;"),
            true);
  ASSERT_EQ(Until(R"JS(
    const i = document.querySelector('.palette input');
    if (!i) return null;
    type(i, 'delete these');
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = document.querySelector('.palette button[type=submit]'); "
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  Json confirm = Until("const c = document.querySelector('.palette-confirm'); return c ? c.textContent : null;");
  // The model's own words are "Trash it", so this text has to come from the program's name for the
  // command.
  EXPECT_NE(confirm.get<std::string>().find("Move to trash"), std::string::npos);
  // Checked while the question is still open, and again after Cancel: the mail has to be in the
  // inbox both times.
  EXPECT_EQ(Col("promo", "folder_id"), std::to_string(inbox_)) << "nothing moved before the user agreed";
  ASSERT_EQ(Until("const b = byText('.palette-confirm button', 'Cancel'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Col("promo", "folder_id"), std::to_string(inbox_));
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  pagetest::PageExtras extras;
  auto model = std::make_shared<PageModel>();
  // Runs for the first database through bind and for later ones through use_database, so whatever
  // depends on the database has to be set here.
  auto wire = [model](const std::shared_ptr<db::Database>& database) {
    g_ask.DB = database;
    g_ask.CompleterFor = [model](int64_t) { return model; };
    g_ask.NudgeLearning = [](int64_t) { ++g_nudges; };
    services::mailbox::Options o;
    o.db = database;
    o.events = &g_events;
    // The ids are ignored and every view is marked; g_views is looked up at the time of the call,
    // not when the options are made.
    o.mark_views_dirty = [](const std::vector<int64_t>&) { pagetest::g_views->MarkAllDirty(); };
    // Destroys the actions of the database before and builds the new ones in the same storage, so
    // the address given to bound.mailbox stays valid.
    g_mailbox.emplace(std::move(o));
    g_drafts.DB = database;
    // Copied from g_ask, so this has to come after its CompleterFor is set.
    g_drafts.CompleterFor = g_ask.CompleterFor;
    g_intent.CompleterFor = g_ask.CompleterFor;
  };
  extras.bind = [wire](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    // Has to run before the addresses are handed out, because g_mailbox is empty until then and
    // may not be dereferenced.
    wire(initial);
    bound.ask = &g_ask;
    bound.reply_drafts = &g_drafts;
    bound.intent = &g_intent;
    bound.mailbox = &*g_mailbox;
  };
  extras.use_database = wire;
  // Ends the mailbox actions at shutdown; left alone they would last until after main, beyond
  // g_events, which is destroyed before them.
  extras.shutdown = [] { g_mailbox.reset(); };
  return pagetest::RunPageTests("frontend_highlights_test", std::move(extras));
}
