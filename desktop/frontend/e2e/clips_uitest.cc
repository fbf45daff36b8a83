// Screens of the window over the program's clip, reference and suggestion
// services and a database on disk (see page_harness.h): text selected in a
// real message is kept as a clip through the button over the selection,
// counted in the drawer, listed newest first in the clips' view, copied and
// deleted; the calendar tab's and the accounts' unread badges follow the
// mail being read; what a message refers to leads to the other messages
// about the same item; and the group's inbox suggestions are offered above
// the inbox and answered there.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/actionbox/suggestions.h"
#include "core/services/content/content_service.h"
#include "core/services/content/handles.h"
#include "core/services/email/clip_service.h"
#include "core/services/ingest/bodies.h"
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
using pagetest::kRowBy;
using pagetest::Quoted;
using pagetest::StartPageOn;
using pagetest::Until;

pagetest::ToPage g_events;
services::email::ClipService g_clips;
services::content::ContentService g_content;
services::actionbox::InboxSuggestions g_suggestions;
services::senders::SenderProfileService g_profiles;
std::optional<services::mailbox::MailboxActions> g_mailbox;

void UseDatabase(const std::shared_ptr<db::Database>& database) {
  g_clips.DB = database;
  g_content.DB = database;
  // The binding holds the handle service it found, so it is made once.
  if (!g_content.Handles) g_content.Handles = std::make_shared<services::content::HandleService>();
  g_content.Handles->DB = database;
  g_suggestions.DB = database;
  g_profiles.DB = database;
  services::mailbox::Options o;
  o.db = database;
  o.events = &g_events;
  o.mark_views_dirty = [](const std::vector<int64_t>&) { pagetest::g_views->MarkAllDirty(); };
  g_mailbox.emplace(std::move(o));
}

// The text on the display's clipboard, as another program pasting it would
// get it; read on the window's main loop.
std::string ClipboardText() {
  auto done = std::make_shared<std::promise<std::string>>();
  auto got = done->get_future();
  pagetest::g_app->Post([done] {
    GdkClipboard* board = gdk_display_get_clipboard(gdk_display_get_default());
    gdk_clipboard_read_text_async(
        board, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* err = nullptr;
          char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, &err);
          std::string out = text ? text : (err ? std::string("<") + err->message + ">" : "");
          g_free(text);
          if (err) g_error_free(err);
          (*p)->set_value(out);
        },
        new std::shared_ptr<std::promise<std::string>>(done));
  });
  if (got.wait_for(pagetest::kWait) != std::future_status::ready) return "<no answer from the clipboard>";
  return got.get();
}

TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
std::string Ago(std::chrono::seconds d) { return FormatRFC3339(Now() - d); }

class MailboxExtrasPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    UseDatabase(db_);
  }

  // A message with a stored body.
  void Mail(db::Msg m, const std::string& html, const std::string& plain = "") {
    if (!m.thread_id) m.thread_id = "t-" + m.id;
    Put(m);
    ASSERT_OK(db::UpdateEmailBody(db(), m.id, plain, html));
  }

  void OpenRow(const std::string& subject) {
    ASSERT_EQ(Until(kRowBy + "const r = rowBy(" + Quoted(subject) + "); return r ? click(r) : null;"), true) << subject;
    ASSERT_EQ(Until("const h = document.querySelector('.reader h2');"
                    "return h && h.textContent === " + Quoted(subject) + " ? true : null;"),
              true);
  }

  // The drawer entry's count, "" while it shows none.
  std::string DrawerCount(const std::string& selector) {
    Json got = Until("const b = document.querySelector(" + Quoted(selector) +
                     "); if (!b) return null; return b.querySelector('.count')?.textContent ?? '';");
    return got.is_string() ? got.get<std::string>() : "<" + got.dump() + ">";
  }

  // Waits until the element's count reads `want` ("" for none).
  bool CountBecomes(const std::string& selector, const std::string& want) {
    return Until("const b = document.querySelector(" + Quoted(selector) +
                 "); if (!b) return null; const c = b.querySelector('.count')?.textContent ?? '';"
                 "return c === " + Quoted(want) + " ? true : null;") == Json(true);
  }

  std::string Text(const std::string& sql) {
    db::Row r = db().QueryRow(sql);
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
};

// Selects the whole first paragraph of the open message's frame, as a
// user's drag over it does.
const char kSelectParagraph[] =
    "const f = document.querySelector('.reader iframe.mail-frame');"
    "const d = f?.contentDocument; const p = d?.querySelector('p');"
    "if (!p || d.readyState !== 'complete') return null;"
    "const r = d.createRange(); r.selectNodeContents(p);"
    "const s = d.getSelection(); s.removeAllRanges(); s.addRange(r); return true;";

TEST_F(MailboxExtrasPageTest, SelectedTextIsClippedListedNewestFirstCopiedAndDeleted) {
  Mail({.id = "plan", .sender = "bea@example.com", .sender_name = "Bea Brook", .subject = "Launch plan",
        .ts = Ago(std::chrono::hours(1)), .read = true},
       "<p>The launch code is <b>4711</b>, room B2.</p><p>Bring the badge.</p>");
  // An older clip of this group, and one of another group that never shows.
  Exec(nullptr,
       "INSERT INTO clips (id, group_id, account_id, source_email_id, source_subject, source_sender, text, created_at) "
       "VALUES ('old', ?, ?, 'gone', 'Kickoff', 'Cy', 'Budget is 40k', '2024-01-01 09:00:00'),"
       " ('other', ?, ?, 'x', 'Elsewhere', 'Dee', 'Not for this group', '2024-01-02 09:00:00')",
       {group_, account_, group_ + 1000, account_});
  StartPageOn(db_, group_);
  EXPECT_TRUE(CountBecomes(".clips-entry", "1"));

  OpenRow("Launch plan");
  ASSERT_EQ(Until(kSelectParagraph), true);
  ASSERT_EQ(Until("const b = byText('.clip-button', 'Clip'); return b ? click(b) : null;"), true);
  EXPECT_TRUE(Settles("the new clip stored beside the two", [&] { return Text("SELECT COUNT(*) FROM clips"); }, "3"));
  EXPECT_EQ(Text("SELECT text || '|' || source_email_id || '|' || source_subject || '|' || source_sender || '|' || "
                 "group_id || '|' || account_id FROM clips WHERE id NOT IN ('old', 'other')"),
            "The launch code is 4711, room B2.|plan|Launch plan|Bea Brook|" + std::to_string(group_) + "|" +
                std::to_string(account_));
  // The drawer counts it, and the selection's button is gone.
  EXPECT_TRUE(CountBecomes(".clips-entry", "2"));
  EXPECT_EQ(Until("return document.querySelector('.clip-button') ? null : true;"), true);

  // What the drawer marks as shown: the tab whose list is in view.
  const std::string current =
      "const c = [...document.querySelectorAll('.sidebar [aria-current=page]')].map((b) => b.classList.contains('clips-entry')"
      "  ? 'clips' : b.querySelector('.name')?.textContent); return c.length ? c : null;";
  Json shown = Until(current);
  ASSERT_TRUE(shown.is_array() && shown.size() == 1 && shown[0].is_string()) << shown.dump();
  const std::string tab = shown[0].get<std::string>();

  // The count leads to the view: newest first, with where each came from.
  ASSERT_EQ(Until("const b = document.querySelector('.clips-entry'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const v = [...document.querySelectorAll('.clips-view .clip .clip-text')].map((e) => e.textContent);"
                  "return v.length === 2 ? v : null;"),
            Json({"The launch code is 4711, room B2.", "Budget is 40k"}));
  EXPECT_EQ(Until("const s = document.querySelector('.clips-view .clip .clip-source button');"
                  "return s ? s.textContent : null;"),
            "Bea Brook · Launch plan");
  // The drawer marks the clips as what is shown, not the tab behind them;
  // the tab brings its list back.
  EXPECT_EQ(Until(current), Json({"clips"}));
  ASSERT_EQ(Until("const b = [...document.querySelectorAll('.sidebar .place')].find((x) =>"
                  "  x.querySelector('.name')?.textContent === " + Quoted(tab) + "); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.clips-view') ? null : true;"), true);
  EXPECT_EQ(Until(current), Json({tab}));
  ASSERT_EQ(Until("const b = document.querySelector('.clips-entry'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("return document.querySelector('.clips-view .clip') ? true : null;"), true);

  // Copy puts the clip's text on the clipboard.
  ASSERT_EQ(Until("const b = byText('.clips-view .clip:first-child .clip-actions button', 'Copy');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const b = document.querySelector('.clips-view .clip:first-child .clip-actions button');"
                  "return b && b.textContent === 'Copied' ? true : null;"),
            true);
  EXPECT_TRUE(Eventually([] { return ClipboardText() == "The launch code is 4711, room B2."; }))
      << ClipboardText();

  // Delete takes it away here and in the store, and the count follows.
  ASSERT_EQ(Until("const b = byText('.clips-view .clip:first-child .clip-actions button', 'Delete');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const v = [...document.querySelectorAll('.clips-view .clip .clip-text')].map((e) => e.textContent);"
                  "return v.length === 1 ? v : null;"),
            Json({"Budget is 40k"}));
  EXPECT_TRUE(Settles("the deleted clip gone", [&] { return Text("SELECT group_concat(id) FROM clips"); }, "old,other"));
  EXPECT_TRUE(CountBecomes(".clips-entry", "1"));

  // A delete the store refuses says so in words and keeps the clip listed.
  Exec(nullptr,
       "CREATE TRIGGER keep_clips BEFORE DELETE ON clips BEGIN SELECT RAISE(ABORT, 'the clips are read-only'); END",
       {});
  ASSERT_EQ(Until("const b = byText('.clips-view .clip .clip-actions button', 'Delete'); return b ? click(b) : null;"),
            true);
  Json notice = Until("const n = [...document.querySelectorAll('.notice, [role=alert]')]"
                      "  .find((e) => e.textContent.includes(\"couldn't delete the clip\"));"
                      "return n ? n.textContent : null;");
  ASSERT_TRUE(notice.is_string()) << notice.dump();
  EXPECT_NE(notice.get<std::string>().find("Kestiva couldn't delete the clip."), std::string::npos) << notice.dump();
  EXPECT_NE(notice.get<std::string>().find("the clips are read-only"), std::string::npos) << notice.dump();
  EXPECT_EQ(Until("const v = document.querySelectorAll('.clips-view .clip'); return v.length === 1 ? true : null;"),
            true);
}

TEST_F(MailboxExtrasPageTest, APlainTextMessagesSelectionIsClippedToo) {
  Mail({.id = "memo", .subject = "Door code", .ts = Ago(std::chrono::hours(1)), .read = true}, "",
       "Hi,\nthe door code is 2580.\nCheers");
  StartPageOn(db_, group_);
  OpenRow("Door code");
  // The second line only, as a drag over it selects; selected again, as a
  // user would, if the reader drew the message anew meanwhile (its header
  // filled in after opening, say).
  ASSERT_EQ(Until("const b = byText('.clip-button', 'Clip'); if (b) return click(b);"
                  "const pre = document.querySelector('.reader pre.plain'); const t = pre?.firstChild;"
                  "if (!t || !t.data.includes('2580')) return null;"
                  "const s = getSelection();"
                  "if (s.rangeCount && !s.isCollapsed && pre.contains(s.anchorNode)) return null;"
                  "const start = t.data.indexOf('the door'); const r = document.createRange();"
                  "r.setStart(t, start); r.setEnd(t, t.data.indexOf('\\n', start));"
                  "s.removeAllRanges(); s.addRange(r); return null;"),
            true);
  EXPECT_TRUE(Eventually([&] { return Text("SELECT text FROM clips WHERE source_email_id = 'memo'") == "the door code is 2580."; }))
      << Text("SELECT group_concat(text, '|') FROM clips");
  EXPECT_TRUE(CountBecomes(".clips-entry", "1"));
}

TEST_F(MailboxExtrasPageTest, TheCalendarTabAndEachAccountCountUnreadMailAndFollowItBeingRead) {
  const int64_t work = AddAccount("work@example.com");
  const int64_t work_inbox = AddFolder(work, "INBOX", "inbox");
  Mail({.id = "inv1", .tab = std::string("calendar"), .subject = "Invitation: standup", .ts = Ago(std::chrono::hours(3))},
       "<p>standup</p>");
  Mail({.id = "inv2", .tab = std::string("calendar"), .subject = "Invitation: review", .ts = Ago(std::chrono::hours(2))},
       "<p>review</p>");
  Mail({.id = "inv3", .tab = std::string("calendar"), .subject = "Accepted: lunch", .ts = Ago(std::chrono::hours(2)),
        .read = true},
       "<p>lunch</p>");
  Mail({.id = "note", .subject = "A note", .ts = Ago(std::chrono::hours(1))}, "<p>hello</p>");
  Mail({.id = "w1", .account = work, .folder = work_inbox, .subject = "Work mail", .ts = Ago(std::chrono::hours(1))},
       "<p>work</p>");
  StartPageOn(db_, group_);

  const std::string me = ".account-badge[data-account-id=\"" + std::to_string(account_) + "\"]";
  const std::string them = ".account-badge[data-account-id=\"" + std::to_string(work) + "\"]";
  const std::string calendar_tab = "[aria-label=\"Tabs\"] li:has(.mark-tab-read)";
  EXPECT_TRUE(CountBecomes(me, "3"));
  EXPECT_TRUE(CountBecomes(them, "1"));
  EXPECT_TRUE(CountBecomes(calendar_tab, "2"));

  // A mark the store refuses says so and keeps the badge.
  Exec(nullptr,
       "CREATE TRIGGER no_reads BEFORE UPDATE OF is_read ON emails BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
       {});
  ASSERT_EQ(Until("const b = document.querySelector('.mark-tab-read'); return b ? click(b) : null;"), true);
  Json notice = Until("const n = [...document.querySelectorAll('.notice, [role=alert]')]"
                      "  .find((e) => e.textContent.includes(\"couldn't mark the calendar mail read\"));"
                      "return n ? n.textContent : null;");
  ASSERT_TRUE(notice.is_string()) << notice.dump();
  EXPECT_NE(notice.get<std::string>().find("Kestiva couldn't mark the calendar mail read. This computer's disk is full."),
            std::string::npos)
      << notice.dump();
  EXPECT_NE(notice.get<std::string>().find("the disk is full"), std::string::npos) << notice.dump();
  EXPECT_TRUE(CountBecomes(calendar_tab, "2"));
  Exec(nullptr, "DROP TRIGGER no_reads", {});

  // The tab's action marks exactly its unread mail read; the badges follow.
  ASSERT_EQ(Until("const b = document.querySelector('.mark-tab-read'); return b ? click(b) : null;"), true);
  EXPECT_TRUE(Settles(
      "the tab's mail marked read", [&] { return Text("SELECT group_concat(id) FROM emails WHERE is_read = 0 ORDER BY id"); },
      "note,w1"));
  EXPECT_EQ(Until("return document.querySelector('.mark-tab-read') ? null : true;"), true);
  EXPECT_TRUE(CountBecomes(me, "1"));
  EXPECT_TRUE(CountBecomes(them, "1"));

  // Reading a message in the list lowers its account's count.
  OpenRow("Work mail");
  EXPECT_TRUE(Settles("the opened message marked read", [&] { return Text("SELECT is_read FROM emails WHERE id = 'w1'"); }, "1"));
  EXPECT_TRUE(CountBecomes(them, ""));
  EXPECT_TRUE(CountBecomes(me, "1"));
}

TEST_F(MailboxExtrasPageTest, AReferenceLeadsToTheOtherMessagesAboutTheSameItem) {
  const std::string pr = "https://github.com/acme/app/pull/42";
  Mail({.id = "r1", .subject = "Review please", .ts = Ago(std::chrono::hours(1)), .read = true},
       "<p>Could you look at <a href=\"" + pr + "\">" + pr + "</a>?</p>", "Could you look at " + pr + "?");
  Mail({.id = "r0", .sender = "cy@example.com", .sender_name = "Cy Cole", .subject = "CI failed on 42",
        .ts = Ago(std::chrono::hours(5)), .read = true},
       "<p>" + pr + " fails.</p>", pr + " fails.");
  Mail({.id = "plain", .subject = "No links", .ts = Ago(std::chrono::hours(6)), .read = true}, "<p>nothing here</p>",
       "nothing here");
  // The start-up sweep reads the stored bodies, as the program's does.
  EXPECT_EQ(g_content.Handles->SweepHandlesUntilDone(5).Scanned, 3);
  StartPageOn(db_, group_);

  OpenRow("Review please");
  EXPECT_EQ(Until("const b = document.querySelector('.references .reference'); return b ? b.textContent : null;"),
            "Pull request acme/app#42 1 other message");
  ASSERT_EQ(Until("const b = document.querySelector('.references .reference'); return b ? click(b) : null;"), true);
  EXPECT_EQ(Until("const v = [...document.querySelectorAll('.reference-messages .subject')].map((e) => e.textContent);"
                  "return v.length ? v : null;"),
            Json({"CI failed on 42"}));
  ASSERT_EQ(Until("const b = byText('.reference-messages .subject', 'CI failed on 42');"
                  "return b ? click(b.closest('button')) : null;"),
            true);
  EXPECT_EQ(Until("const h = document.querySelector('.reader h2');"
                  "return h && h.textContent === 'CI failed on 42' ? true : null;"),
            true);
  // A message that refers to nothing shows no strip.
  OpenRow("No links");
  EXPECT_EQ(Until("const f = document.querySelector('.reader iframe.mail-frame');"
                  "if (!f || f.contentDocument?.readyState !== 'complete') return null;"
                  "return document.querySelector('.references') ? 'shown' : true;"),
            true);

  // A read that fails says so in words.
  Exec(nullptr, "DROP TABLE email_handles", {});
  OpenRow("Review please");
  Json err = Until("const e = document.querySelector('.references-error'); return e ? e.textContent : null;");
  ASSERT_TRUE(err.is_string()) << err.dump();
  EXPECT_EQ(err.get<std::string>().rfind("Kestiva couldn't read the references. Try again later.", 0), 0u) << err.dump();
  EXPECT_NE(err.get<std::string>().find("no such table"), std::string::npos) << err.dump();
}

TEST_F(MailboxExtrasPageTest, TheGroupsSuggestionsShowAboveTheInboxAndAreAnsweredThere) {
  // A conversation of 8 messages from 3 people in two weeks, 6 of them
  // unread, that the user never answered: worth muting.
  const char* senders[] = {"xia@corp.example", "yul@corp.example", "zed@corp.example"};
  for (int i = 0; i < 8; ++i) {
    Put({.id = "m" + std::to_string(i), .thread_id = std::string("t-busy"), .sender = senders[i % 3],
         .sender_name = "Team", .subject = "Incident review", .ts = Ago(std::chrono::hours(10 - i)), .read = i < 2});
  }
  StartPageOn(db_, group_);
  EXPECT_EQ(Until("const c = document.querySelector('.inbox-suggestions .inbox-suggestion[data-kind=\"mute_thread\"]');"
                  "if (!c) return null; return [c.querySelector('.suggestion-headline').textContent,"
                  "  c.querySelector('.suggestion-title').textContent, c.querySelector('.suggestion-evidence').textContent];"),
            Json({"Mute this conversation?", "Incident review", "8 messages from 3 people in 2 weeks. You opened 2."}));
  ASSERT_EQ(Until("const b = byText('.inbox-suggestion[data-kind=\"mute_thread\"] button', 'Yes');"
                  "return b ? click(b) : null;"),
            true);
  EXPECT_TRUE(Settles("the conversation muted",
                      [&] { return Text("SELECT COUNT(*) FROM thread_mutes WHERE thread_id = 't-busy'"); }, "1"));
  EXPECT_TRUE(Settles(
      "the suggestion noted as accepted",
      [&] {
        return Text("SELECT COUNT(*) FROM sender_suggestion_state WHERE target = 't-busy' AND kind = 'mute_thread' "
                    "AND state = 'accepted'");
      },
      "1"));
  // Answered, it is gone, and stays gone on a fresh page.
  EXPECT_EQ(Until("return document.querySelector('.inbox-suggestion[data-kind=\"mute_thread\"]') ? null : true;"), true);
  StartPageOn(db_, group_);
  EXPECT_EQ(Until("const t = document.querySelector('.scroller'); if (!t) return null;"
                  "return document.querySelector('.inbox-suggestion') ? 'shown' : true;"),
            true);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  // Stored bodies get their derived text, as the program's start-up sets.
  services::ingest::InstallStoreHooks();
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& database) {
    UseDatabase(database);
    // The cached lists' flusher, as the program runs it.
    pagetest::g_views->Start(Context::Background());
    bound.clips = &g_clips;
    bound.content = &g_content;
    bound.mailbox = &*g_mailbox;
    bound.inbox_suggestions = &g_suggestions;
    g_profiles.RunDetached = [](const std::string&, const std::string&, std::function<void(const Context&)>) {};
    bound.sender_profiles = &g_profiles;
  };
  extras.use_database = UseDatabase;
  extras.shutdown = [] { g_mailbox.reset(); };
  return pagetest::RunPageTests("frontend_clips_test", std::move(extras));
}
