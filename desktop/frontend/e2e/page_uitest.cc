// The built page in the real window against a mail database on disk (see
// page_harness.h): first run, the inbox list and its keys, and the mailbox
// actions of the context menu and the pickers over the program's mailbox
// service.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/db/operations/sends.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/events/emitter.h"
#include "core/services/content/content_service.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/outbox.h"
#include "core/services/operations/service.h"
#include "core/services/send/send.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::Eventually;
using pagetest::Settles;
using pagetest::kRowBy;
using pagetest::Quoted;
using pagetest::g_views;
using pagetest::StartPageOn;
using pagetest::WaitFor;

// Works on the bare store with no account added, so the page has nobody to show mail for. Both
// tests start the page with group id 0; since only ids above zero get default lists, no list is
// registered or filled either.
class FirstRunTest : public db::StoreTest {};

TEST_F(FirstRunTest, AnEmptyDatabaseAsksForAnAccount) {
  StartPageOn(db_, 0);
  // The probe answers null until the form is in the page, then reads its fields and buttons in one
  // go, so the checks below all speak of the same moment.
  Json form = WaitFor(
      "const f = document.querySelector('form.add-account');"
      "if (!f) return null;"
      "return { address: !!f.querySelector('input[type=email]'), password: !!f.querySelector('input[type=password]'),"
      "         buttons: [...f.querySelectorAll('button')].map((b) => b.textContent.trim()) };");
  // A probe that never answered has already added its own failure; stopping here keeps the lookups
  // by key from running on something that is not an object.
  ASSERT_TRUE(form.is_object());
  EXPECT_EQ(form["address"], true);
  EXPECT_EQ(form["password"], true);
  // The labels are searched as one JSON text, so neither their order nor further buttons in the
  // form matter.
  std::string buttons = form["buttons"].dump();
  EXPECT_NE(buttons.find("Sign in with Google"), std::string::npos) << buttons;
  EXPECT_NE(buttons.find("Sign in with Microsoft"), std::string::npos) << buttons;
}

// A page slow to go (its unload handler keeps it busy) is not the one read
// once StartPageOn returns.
TEST_F(FirstRunTest, AProbeAfterTheStartReadsTheNewPageEvenWhenTheOldOneIsSlowToGo) {
  StartPageOn(db_, 0);
  // The mark sits on the window object, which a reload replaces, so it tells the old page from the
  // new one. The beforeunload handler spins for 2000 ms, which holds the old page in place well
  // after the reload was asked for.
  ASSERT_EQ(WaitFor("window.__oldPage = true;"
                    "addEventListener('beforeunload', () => { const t = Date.now() + 2000; while (Date.now() < t); });"
                    "return true;"),
            Json(true));
  StartPageOn(db_, 0);
  // A single Eval, not WaitFor: polling would simply wait until the new page came and so hide a
  // StartPageOn that returned too early. Comparing with true makes the new page answer false where
  // the unset mark alone would be undefined.
  auto old = Eval("return window.__oldPage === true;");
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(*old, Json(false));
}

// An account whose set-up has not completed (a first sync still running,
// or one taken up again after a crash) says so until it completes.
class SetUpStateTest : public db::ListsTest {};

TEST_F(SetUpStateTest, AnUnfinishedSetUpIsShownUntilItCompletes) {
  // Written before StartPageOn, so the page's very first read of the accounts finds the set-up
  // unfinished. The stored step is what the banner's words "downloading recent mail" stand for.
  ASSERT_OK(db().Exec("UPDATE accounts SET setup_completed = 0, setup_step = 'folders_bootstrapped' WHERE id = ?",
                      {account_}));
  StartPageOn(db_, group_);
  Json shown = WaitFor("const b = document.querySelector('.setup-state'); return b ? b.textContent : null;");
  // The expected banner is built from the stored address, so the test does not depend on which one
  // the fixture gives its account.
  auto email = db().QueryRow("SELECT email FROM accounts WHERE id = ?", {account_});
  ASSERT_TRUE(email.ok());
  EXPECT_EQ(shown, "Setting up " + email.Text(0) + ": downloading recent mail\u2026");

  // The database is changed first and the event sent second: a page that reads the accounts again
  // on hearing the event must already find the set-up completed.
  ASSERT_OK(db::MarkAccountSetupCompleted(db(), account_));
  pagetest::g_app->Emit("accounts:changed", Json{{"reason", "onboarded"}, {"accountId", account_}}.dump());
  // The probe is turned round here: null while the banner is still there, true once it has gone,
  // so WaitFor polls for its disappearance.
  EXPECT_EQ(WaitFor("return document.querySelector('.setup-state') ? null : true;"), true);
}

// Fills the inbox tab with 60 messages, more than the page keeps rendered at once, and one message
// in another tab. The tests work out each row's subject and read mark from its number, so changing
// the loop in SetUp changes what they must expect.
class InboxPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    // Runs first because Put, db_ and group_, used below, come from the base fixture.
    db::ListsTest::SetUp();
    // Newest first in the list: m059 at the top.
    for (int i = 0; i < 60; ++i) {
      char id[8], ts[32];
      std::snprintf(id, sizeof id, "m%03d", i);
      // Each message is one hour younger than the one before. For i = 0 this gives 1 March 00:00;
      // for i = 59, 59 / 24 = 2 and 59 % 24 = 11 give 3 March 11:00, so m059 is the newest and no
      // two share a time.
      std::snprintf(ts, sizeof ts, "2024-03-%02dT%02d:00:00Z", 1 + i / 24, i % 24);
      db::Msg m;
      m.id = id;
      m.thread_id = std::string("t-") + id;  // ingest gives every stored message a thread
      m.subject = std::string("Subject ") + id;
      m.sender_name = i % 2 ? "Bea" : "Carl";
      m.ts = ts;
      // Every third message is read: m057 is, m058 and m059 are not. The top row is therefore
      // unread, and the scroll test uses the same rule to foretell every row's mark.
      m.read = i % 3 == 0;
      Put(m);
    }
    // A message in another tab stays out of the inbox tab.
    db::Msg other;
    other.id = "news";
    other.subject = "Weekly news";
    other.tab = std::string("feed");
    other.thread_id = "t-news";
    // Later than all the inbox messages, whose last is of 3 March. If it leaked into the inbox tab
    // it would stand at the top, inside the rendered window, where a look at the page's rows can
    // find it.
    other.ts = "2024-03-09T00:00:00Z";
    Put(other);
    StartPageOn(db_, group_);
    // What the page should show, straight from the back end.
    auto cached = g_views->GetCachedView(views::SplitInboxViewKey("imbox", group_));
    // Checked before front(), which must not be called on an empty list. A failure here says that
    // the back end's view is wrong, before any test puts the blame on the page.
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(cached.front().ID, "m059");
  }
};

TEST_F(InboxPageTest, TheInboxTabShowsItsNewestRowsWindowed) {
  Json rows = WaitFor(
      "const rows = [...document.querySelectorAll('.scroller .row')];"
      "if (!rows.length) return null;"
      "return { n: rows.length, first: rows[0].querySelector('.subject').textContent,"
      "         unread: rows[0].classList.contains('unread'),"
      "         current: document.querySelector('.place.current')?.textContent ?? '' };");
  // Guards the lookups below: without an object there is nothing to read by key.
  ASSERT_TRUE(rows.is_object());
  EXPECT_EQ(rows["first"], "Subject m059");
  EXPECT_EQ(rows["unread"], true);  // 59 is not a multiple of three
  // Only the rows in view (plus a margin) are in the page.
  EXPECT_LT(rows["n"].get<int>(), 60);
  // A search and not an equality, because a place's text can hold its unread count beside its
  // name. The count is shown when a comparison fails.
  EXPECT_NE(rows["current"].get<std::string>().find("Imbox"), std::string::npos) << rows["current"];

  // This probe never answers null, so WaitFor takes its first answer. That is enough, since the
  // wait above has already seen rows in the list; on an empty list "ok" would prove nothing.
  Json all = WaitFor(
      "const subjects = [...document.querySelectorAll('.scroller .row .subject')].map((s) => s.textContent);"
      "return subjects.includes('Weekly news') ? 'leaked' : 'ok';");
  EXPECT_EQ(all, "ok");
}

// The list reuses a row's elements for whichever row scrolls into its place:
// after scrolling to the end and back, every row in the page shows its own
// message, its own marks and its own place, in the list's order.
TEST_F(InboxPageTest, ScrolledRowsShowTheirOwnMessagesInListOrder) {
  // Row ids count from 0 at the top, so row-1 is the second row, m058. The script below clicks it
  // without looking whether it exists, which is why the wait comes first.
  WaitFor("return document.getElementById('row-1') ? true : null;");
  // Opens row-1, then goes to the end and back, noting the rendered rows at both ends. After each
  // scroll it waits two animation frames, so the page has had a frame to react before it is read.
  // scrollHeight is read anew on each turn, which follows a list that still grows, and the limit
  // of 200 turns ends the loop if row-59 never comes. The way up takes steps of 200 pixels, under
  // three rows, so rows are reused again and again and not just once.
  auto got = Eval(
      "const s = document.querySelector('.scroller');"
      "const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const shown = () => [...s.querySelectorAll('.row')].map((r) => ({ id: r.id, subject:"
      "  r.querySelector('.subject').textContent, top: r.style.top, unread: r.classList.contains('unread'),"
      "  dot: !!r.querySelector('.dot'), selected: r.getAttribute('aria-selected') }));"
      "document.getElementById('row-1').click();"
      "for (let i = 0; i < 200 && !document.getElementById('row-59'); i++) {"
      "  s.scrollTop = s.scrollHeight; await frames();"
      "}"
      "const bottom = shown();"
      "for (let top = s.scrollTop; top > 0; top -= 200) { s.scrollTop = top; await frames(); }"
      "s.scrollTop = 0; await frames();"
      "return { bottom, top: shown() };");
  ASSERT_TRUE(got) << got.error().Message();
  for (const char* part : {"bottom", "top"}) {
    const Json& rows = (*got)[part];
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << part << ": " << *got;
    // An id such as "row-47" loses its four leading characters and gives 47, the place of the
    // first rendered row. The margin around the view decides where that is, so the test reads it
    // and does not assume it.
    int first = std::stoi(rows[0]["id"].get<std::string>().substr(4));
    for (size_t k = 0; k < rows.size(); ++k) {
      // The rendered rows must follow each other without a gap. With first = 47, k = 2 gives i =
      // 49 and n = 10: the row must be row-49, show "Subject m010" and, as 10 is not a multiple of
      // three, be unread.
      const int i = first + static_cast<int>(k);
      const int n = 59 - i;  // m059 is the newest, at the top
      char subject[32];
      std::snprintf(subject, sizeof subject, "Subject m%03d", n);
      const Json& r = rows[k];
      EXPECT_EQ(r["id"], "row-" + std::to_string(i)) << part << " " << r;
      EXPECT_EQ(r["subject"], subject) << part << " " << r;
      // A row is placed by its index at 72 pixels each, so row 49 lies at 3528px. A reused element
      // that kept its former place would show here.
      EXPECT_EQ(r["top"], std::to_string(i * 72) + "px") << part << " " << r;
      const bool unread = n % 3 != 0 && i != 1;  // opening the second row read it
      // The class and the dot are checked apart, since a reused row could drop one and keep the
      // other.
      EXPECT_EQ(r["unread"], unread) << part << " " << r;
      EXPECT_EQ(r["dot"], unread) << part << " " << r;
      // Only the row clicked at the start is selected. Every other row must say "false", also one
      // drawn with elements that once showed the selected row.
      EXPECT_EQ(r["selected"], i == 1 ? "true" : "false") << part << " " << r;
    }
    // Proves that the downward loop reached the end and did not just run out of its 200 turns;
    // otherwise the rows would be right but the last ones never looked at.
    if (std::string(part) == "bottom") { EXPECT_EQ(rows.back()["id"], "row-59") << *got; }
    if (std::string(part) == "top") { EXPECT_EQ(first, 0) << *got; }
  }
}

TEST_F(InboxPageTest, KeysMoveTheSelectionAndEnterOpensTheConversation) {
  WaitFor("return document.querySelector('.scroller .row') ? true : null;");
  // Nothing is selected at first, so the first j takes the top row, m059, and the second m058.
  // Enter follows in the same script with no wait between, so the page must act on the selection
  // as the keys have just left it.
  auto keys = Eval(
      "for (const key of ['j', 'j']) document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));"
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
      "return true;");
  ASSERT_TRUE(keys) << keys.error().Message();
  // The title and the selected row are read together and only when both exist, so a reader that is
  // still opening is not compared with a selection that has already moved.
  Json reader = WaitFor(
      "const h = document.querySelector('.reader h2');"
      "const sel = document.querySelector('.row.selected .subject');"
      "return h && sel ? { title: h.textContent, selected: sel.textContent } : null;");
  ASSERT_TRUE(reader.is_object());
  EXPECT_EQ(reader["selected"], "Subject m058");
  EXPECT_EQ(reader["title"], "Subject m058");

  auto esc =
      Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
  ASSERT_TRUE(esc) << esc.error().Message();
  // Answers a word and not true, so that a wait which fails is easy to tell from one that found
  // the reader closed.
  EXPECT_EQ(WaitFor("return document.querySelector('.reader h2') ? null : 'closed';"), "closed");
}

// A background task that ends while its Cancel button has the focus takes
// the button away; the focus stays in the status bar, so that the next Tab
// goes on from there instead of starting again at the top of the page.
TEST_F(InboxPageTest, ATaskThatEndsWhileItsCancelButtonHasTheFocusKeepsTheFocusInTheStatusBar) {
  WaitFor("return document.querySelector('.scroller .row') ? true : null;");
  // One object serves both events. Only its status changes in between, so the same id makes the
  // second event an update of the task already shown.
  Json task = {{"id", "focus-task"}, {"kind", "bodies"}, {"title", "Caching email bodies"}, {"status", "running"},
               {"progress", 0.4}};
  pagetest::g_app->Emit("tasks:update", task.dump());
  // The probe gives the button the focus and checks that it took it. If it did not, null makes
  // WaitFor try again, so the test goes on only with the focus truly on the button.
  EXPECT_EQ(WaitFor("const b = document.querySelector('button[aria-label=\"Cancel Caching email bodies\"]');"
                    "if (!b) return null; b.focus(); return document.activeElement === b ? 'focused' : null;"),
            "focused");
  task["status"] = "success";
  pagetest::g_app->Emit("tasks:update", task.dump());
  // Waits for the button to go, then looks where the focus is. A browser that loses the focused
  // element falls back to the body, which is why the body is ruled out. In any other place the
  // probe answers the element's tag name, so the failure shows where the focus went.
  EXPECT_EQ(WaitFor("if (document.querySelector('button[aria-label=\"Cancel Caching email bodies\"]')) return null;"
                    "const a = document.activeElement;"
                    "return a && a !== document.body && a.closest('.statusbar') ? 'in the status bar' : "
                    "String(a?.tagName);"),
            "in the status bar");
}

// The page's events, handed to the window as the program's emitter does.
class PageEmitter final : public events::Emitter {
 public:
  // The window takes its payload as text, so the JSON is written out here. An event raised while
  // there is no window is dropped.
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    if (pagetest::g_app) pagetest::g_app->Emit(name, payload.dump());
  }
  // These services are told that the window is not in front, unlike those behind ToPage, which
  // answers true.
  bool IsAppFocused() const override { return false; }
};

// A global, because each service made in UseMailbox is handed its address and the services are
// replaced from test to test while the emitter stays.
PageEmitter g_emitter;
// The bound methods hold the mailbox service's address, so each test's
// database gets a new service made in the same place.
std::optional<services::mailbox::MailboxActions> g_mailbox;

// Message content reads only the database here; the attachment files and
// their previews are not made in these tests.
services::content::ContentService g_content;
// Sending and the operations queue, for the outbox; no drainer runs.
std::string g_outbox_dir;
// Shared, as the send service is given it too in its options. UseMailbox puts a new one here for
// each database.
std::shared_ptr<services::operations::OperationsService> g_ops;
// Optional for the same reason as the mailbox service: emplace builds the new service in the old
// one's storage, so the address bound in main still holds after a change of database.
std::optional<services::send::SendService> g_send;

// Makes the services over for a database. It runs once from bind, before the first page load, and
// then through use_database on each StartPageOn. The operations service must come before the send
// service, whose options take it; the content service is kept and only pointed elsewhere.
void UseMailbox(const std::shared_ptr<db::Database>& database) {
  g_content.DB = database;
  services::operations::ServiceOptions ops;
  ops.DB = database;
  // The outbox files of all the tests go under one directory, which main must have set before the
  // harness first calls this function.
  ops.Files = services::operations::Outbox::InDir(g_outbox_dir);
  g_ops = std::make_shared<services::operations::OperationsService>(std::move(ops));
  g_ops->SetEvents(&g_emitter);
  services::send::Options so;
  so.db = database;
  so.ops = g_ops;
  so.events = &g_emitter;
  so.inline_image_dir = g_outbox_dir;
  // Destroys the former send service and builds the new one in its place. Assigning a service kept
  // elsewhere would leave the page's bound methods with the address of an object that has gone.
  g_send.emplace(std::move(so));
  services::mailbox::Options o;
  o.db = database;
  o.events = &g_emitter;
  // The callback is told which ids changed, but marks every view dirty regardless: more is read
  // again than needed, and no list can go on showing a moved message.
  o.mark_views_dirty = [](const std::vector<int64_t>&) { g_views->MarkAllDirty(); };
  g_mailbox.emplace(std::move(o));
}

// Tomorrow at 8:00 local time, in the form the back end stores wake times.
std::string TomorrowMorningUTC() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // May run past the end of the month, as in 32 January; mktime below brings that into range and
  // makes it 1 February.
  local.tm_mday += 1;
  local.tm_hour = 8;
  local.tm_min = local.tm_sec = 0;
  // Leaves it to mktime to find out whether summer time holds tomorrow. Today's value, filled in
  // by localtime_r, would put the result an hour off on the eve of a clock change.
  local.tm_isdst = -1;
  std::time_t at = std::mktime(&local);
  std::tm utc{};
  // Back to UTC for the stored form: where local time is two hours ahead, 8:00 becomes T06:00:00Z
  // on the same day.
  gmtime_r(&at, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

// Six messages in five conversations: the two plans messages share a thread, while the two sales
// come from one sender in threads of their own. The mute test needs the first pair and the block
// test the second, and the badge test counts the conversations, so an added message can change
// what those expect.
class MailboxPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // The snooze test waits for its message to reach a folder of type snoozed; this gives the
    // account one.
    AddFolder(account_, "Kestiva/Snoozed", "snoozed");
    // Newest first in the list.
    Add("invoice", "Invoice 42", "2024-03-06T10:00:00Z", "billing@shop.example", "t-invoice");
    Add("plans", "Weekend plans", "2024-03-05T10:00:00Z", "bea@example.com", "t-plans");
    Add("plans-2", "Re: Weekend plans", "2024-03-04T10:00:00Z", "carl@example.com", "t-plans");
    Add("promo", "Big sale", "2024-03-03T10:00:00Z", "deals@shop.example", "t-promo");
    Add("promo-2", "Bigger sale", "2024-03-02T10:00:00Z", "deals@shop.example", "t-promo-2");
    Add("letter", "Monthly letter", "2024-03-01T10:00:00Z", "news@list.example", "t-letter");
    // Only this message can be unsubscribed from, so the menu can be tried both with and without
    // that choice.
    Exec(nullptr, "UPDATE emails SET list_unsubscribe = '<https://list.example/leave?u=7>' WHERE id = 'letter'", {});
    StartPageOn(db_, group_);
    // Each test begins with the list on the screen. Invoice 42 is the newest and hence the top
    // row.
    WaitFor(kRowBy + "return rowBy('Invoice 42') ? true : null;");
  }

  // What is not set here keeps the defaults of db::Msg. The tests count on those leaving the
  // message unread and in the inbox, as the badge's 5 and the folder checks show.
  void Add(const std::string& id, const std::string& subject, const std::string& ts, const std::string& sender,
           const std::string& thread) {
    db::Msg m;
    m.id = id;
    m.subject = subject;
    m.ts = ts;
    m.sender = sender;
    m.thread_id = thread;
    Put(m);
  }

  // Right-clicks the row showing `subject` and waits for its menu.
  void OpenMenuOn(const std::string& subject) {
    // Finding the row and sending the event happen in one probe, so the list cannot redraw the row
    // in between. The first non-null answer ends the polling, so the menu is asked for once.
    Json opened = WaitFor(kRowBy + "const row = rowBy(" + Quoted(subject) +
                          ");"
                          "if (!row) return null;"
                          "row.dispatchEvent(new MouseEvent('contextmenu',"
                          "  { bubbles: true, cancelable: true, clientX: 60, clientY: 120 }));"
                          "return true;");
    ASSERT_EQ(opened, true);
    // The page draws the menu in its own time; a click on one of its items has to come after this.
    WaitFor("return document.querySelector('[role=menu]') ? true : null;");
  }

  // Clicks the element the selector finds once it is there.
  void Click(const std::string& selector) {
    // Quoted makes the selector a script literal, so selectors with quotes of their own, such as
    // the one for an element's title, pass through unharmed. As the click is part of the probe, it
    // is made once, on the element just found.
    EXPECT_EQ(WaitFor("const el = document.querySelector(" + Quoted(selector) +
                      ");"
                      "if (!el) return null; el.click(); return true;"),
              true)
        << selector;
  }

  // Presses a key where the focus is, then waits for `probe`.
  Json Press(const std::string& key, const std::string& probe) {
    // The key goes to the focused element and bubbles up from there, so a menu or a dialog gets it
    // before the document does. It is sent once with Eval and only the outcome is polled: a
    // repeated ArrowDown would move the focus too far.
    auto r = Eval("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: " + Quoted(key) +
                  ", bubbles: true, cancelable: true })); return true;");
    EXPECT_TRUE(r) << r.error().Message();
    return WaitFor(probe);
  }

  // Says only that no rendered row has the subject, which is also true of a list that is empty for
  // the moment. Where the message went is therefore checked in the database as well.
  void WaitGone(const std::string& subject) {
    EXPECT_EQ(WaitFor(kRowBy + "return rowBy(" + Quoted(subject) + ") ? null : 'gone';"), "gone") << subject;
  }

  std::string Text(const std::string& sql) {
    // A failed query or a missing row gives its error in angle brackets and no test failure. A
    // polled check then just sees a value that differs and tries again, and the last error ends up
    // in the failure's text.
    db::Row r = db().QueryRow(sql);
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }
  std::string FolderTypeOf(const std::string& id) {
    // Goes by the folder's type and not its name, so the checks hold whatever the fixture calls
    // its folders.
    return Text("SELECT f.folder_type FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = '" + id + "'");
  }
};

TEST_F(MailboxPageTest, ShiftF10OpensAKeyboardMenuThatEscapeClosesInPlace) {
  // The list gets the focus first so that Escape has somewhere to return it to. With nothing
  // selected yet, j takes the top row, Invoice 42.
  auto select = Eval(
      "document.querySelector('.scroller').focus();"
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', bubbles: true }));"
      "return true;");
  ASSERT_TRUE(select) << select.error().Message();
  WaitFor("return document.querySelector('.row.selected') ? true : null;");
  auto open = Eval(
      "document.querySelector('.scroller').dispatchEvent("
      "  new KeyboardEvent('keydown', { key: 'F10', shiftKey: true, bubbles: true, cancelable: true }));"
      "return true;");
  ASSERT_TRUE(open) << open.error().Message();
  // A menu opened from the keyboard must hold the focus itself, on its first item; the arrow keys
  // pressed next go to whatever has the focus.
  EXPECT_EQ(WaitFor("const m = document.querySelector('[role=menu]');"
                    "return m && m.contains(document.activeElement) ? document.activeElement.dataset.action : null;"),
            "open");
  // The arrows and End move the focus through the items; Escape closes the
  // menu, not the window's view, and gives the list the focus again.
  EXPECT_EQ(Press("ArrowDown", "return document.activeElement.dataset.action === 'archive' ? 'archive' : null;"),
            "archive");
  EXPECT_EQ(Press("End", "return document.activeElement.dataset.action === 'block' ? 'block' : null;"), "block");
  // Once the menu is gone the probe answers the class of the focused element, so a focus that went
  // astray is named in the failure.
  EXPECT_EQ(Press("Escape", "return document.querySelector('[role=menu]') ? null : document.activeElement.className;"),
            "scroller");
  // Escape had only the menu to close: the selection made before must still be there.
  EXPECT_EQ(WaitFor("return document.querySelector('.row.selected .subject')?.textContent ?? null;"), "Invoice 42");
}

TEST_F(MailboxPageTest, SnoozeUntilTomorrowLeavesTheListAndWakesAtEightLocalTime) {
  // Tomorrow is worked out before and after the page does it, in case midnight falls in between.
  // Begun at 23:59 on 1 May, the test gets 2 May here and 3 May below, and the page may rightly
  // have stored either.
  const std::string before = TomorrowMorningUTC();
  OpenMenuOn("Invoice 42");
  Click("[role=menu] [data-action=snooze]");
  Json choices = WaitFor(
      "const d = document.querySelector('[role=dialog]');"
      "return d ? [...d.querySelectorAll('button.choice')].map((b) => b.dataset.choice) : null;");
  ASSERT_TRUE(choices.is_array());
  EXPECT_NE(choices.dump().find("\"tomorrow\""), std::string::npos) << choices;
  Click("[data-choice=tomorrow]");
  WaitGone("Invoice 42");
  const std::string after = TomorrowMorningUTC();

  std::string until;
  // until is declared outside the lambda, so the message after a failure shows the value last
  // read. A row not yet written reads as an error text, which equals neither time and is tried
  // again.
  EXPECT_TRUE(Eventually([&] {
    until = Text("SELECT snooze_until FROM email_snooze WHERE email_id = 'invoice'");
    return until == before || until == after;
  })) << until
      << " want " << before;
  // The snooze's row is written before the message moves to the snoozed folder.
  EXPECT_TRUE(Eventually([&] { return FolderTypeOf("invoice") == "snoozed"; })) << FolderTypeOf("invoice");
  // The texts of all the notices are joined, so it does not matter which of them holds the words.
  EXPECT_EQ(WaitFor("const n = [...document.querySelectorAll('.notice')].map((x) => x.textContent).join('|');"
                    "return n.includes('Snoozed until') ? 'noticed' : null;"),
            "noticed");
}

// Local wall-clock time as the back end stores it (UTC, whole seconds).
std::string LocalToUTC(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so January 2030 is 130 and 0; the day of the
  // month counts from 1 and stays as it is.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // Lets the time zone's rules for that date decide on summer time, not those in force while the
  // test runs.
  local.tm_isdst = -1;
  // Reads the fields as local time. With a zone one hour ahead of UTC, 09:30 on 2 January 2030
  // ends up as 2030-01-02T08:30:00Z.
  std::time_t at = std::mktime(&local);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

TEST_F(MailboxPageTest, ACustomSnoozeTimeMustLieAheadAndIsKeptAsTyped) {
  OpenMenuOn("Weekend plans");
  Click("[role=menu] [data-action=snooze]");
  // A template with one %s for the typed time. requestSubmit is used because, unlike submit, it
  // goes through the form's submit handler, as the button would.
  const std::string type_and_submit =
      "const box = document.querySelector('[role=dialog] input[type=datetime-local]');"
      "if (!box) return null;"
      "box.value = %s; box.dispatchEvent(new Event('input', { bubbles: true }));"
      "box.form.requestSubmit(); return true;";
  auto with = [&](const std::string& value) {
    std::string body = type_and_submit;
    // Replaces the first %s only, with a quoted literal. The template must contain one, since
    // replace throws when the position was not found.
    body.replace(body.find("%s"), 2, Quoted(value));
    return body;
  };
  EXPECT_EQ(WaitFor(with("2020-01-01T10:00")), true);
  EXPECT_EQ(WaitFor("return document.querySelector('[role=dialog] [role=alert]')?.textContent ?? null;"),
            "Choose a time in the future.");
  // A refused time must leave no trace in the database. The dialog stays open too: the next time
  // is typed into the same box, with no second visit to the menu.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM email_snooze"), "0");

  EXPECT_EQ(WaitFor(with("2030-01-02T09:30")), true);
  WaitGone("Weekend plans");
  // The box takes minutes only, so the stored time has to end in :00. The conversion uses the
  // machine's own time zone, as the page does.
  const std::string want = LocalToUTC(2030, 1, 2, 9, 30);
  EXPECT_TRUE(Eventually([&] {
    return Text("SELECT snooze_until FROM email_snooze WHERE email_id = 'plans'") == want;
  })) << Text("SELECT snooze_until FROM email_snooze WHERE email_id = 'plans'")
      << " want " << want;
}

TEST_F(MailboxPageTest, AMoveToATabTypedInThePickerTakesTheConversationThere) {
  OpenMenuOn("Invoice 42");
  Click("[role=menu] [data-action=move]");
  // The picker must take the focus by itself; the next script types into whatever element has it.
  EXPECT_EQ(WaitFor("const box = document.querySelector('[role=dialog] input[role=combobox]');"
                    "return box && document.activeElement === box ? true : null;"),
            true);
  auto typed = Eval(
      "const box = document.activeElement;"
      "box.value = 'fee'; box.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  // Enter takes the highlighted choice, so the test first waits until "fee" has made that Feed.
  // Pressed earlier, it could take the choice highlighted before the typing.
  EXPECT_EQ(WaitFor("const o = document.querySelector('#move-choices [role=option][aria-selected=true]');"
                    "return o && o.textContent === 'Feed' ? 'Feed' : null;"),
            "Feed");
  EXPECT_EQ(Press("Enter", "return document.querySelector('[role=dialog]') ? null : 'closed';"), "closed");
  WaitGone("Invoice 42");
  EXPECT_TRUE(Settles("the message moved to the Feed tab",
                      [&] { return Text("SELECT split_inbox_id FROM emails WHERE id = 'invoice'"); }, "feed"));
  // The move leaves a second record, that the user chose the tab by hand, beside the tab stored on
  // the message itself.
  EXPECT_EQ(Text("SELECT split_inbox_id FROM email_manual_split_inbox WHERE email_id = 'invoice'"), "feed");
}

// "Sort again" sorts one message by the tabs as they stand: a message left
// in the Imbox that a tab's rule claims goes to that tab, and the page says
// which.
TEST_F(MailboxPageTest, SortAgainMovesAMessageToTheTabItsRuleNames) {
  // The tabs service sorts mail in passes of its own. They are waited for before its database is
  // set, so that none is at work while the pointer changes.
  pagetest::g_tabs->WaitForPasses(pagetest::kWait);
  pagetest::g_tabs->DB = db_;
  services::tabs::CreateSplitInboxRequest req;
  req.GroupID = group_;
  req.Name = "Shop";
  // Of the fixture's messages only Invoice 42 comes from this sender, so it is the one the rule
  // claims.
  req.Query = "from:billing@shop.example";
  auto made = pagetest::g_tabs->CreateSplitInbox(&req);
  ASSERT_TRUE(made) << made.error().Message();
  // A new tab sets off a pass over the stored mail. It has to end before the message is put back
  // below, or it could move it again and leave nothing for "Sort again" to do.
  ASSERT_TRUE(pagetest::g_tabs->WaitForPasses(pagetest::kWait));
  // Left behind, as a rule made on another device would leave it.
  Exec(nullptr, "UPDATE emails SET split_inbox_id = 'imbox' WHERE id = 'invoice'", {});
  // The page is started over so that it shows the message back in the Imbox and knows the new tab.
  StartPageOn(db_, group_);
  OpenMenuOn("Invoice 42");
  Click("[role=menu] [data-action=resort]");
  EXPECT_EQ(WaitFor("const n = [...document.querySelectorAll('.notice')].map((x) => x.textContent).join('|');"
                    "return n.includes('Moved to Shop') ? 'moved' : null;"),
            "moved");
  // The service chose the new tab's id, so the answer is compared with what it returned and not
  // with the name.
  EXPECT_EQ(Text("SELECT split_inbox_id FROM emails WHERE id = 'invoice'"), made->ID);
}

// A folder typed in the move picker is offered to create only under a name
// the server's rules take; otherwise the rule it breaks shows instead.
TEST_F(MailboxPageTest, TheMovePickerOffersANewFolderOnlyUnderANameTheServerTakes) {
  OpenMenuOn("Invoice 42");
  Click("[role=menu] [data-action=move]");
  // Sets the whole value, so each case replaces what the one before it typed in the same open
  // picker.
  auto typeName = [&](const std::string& name) {
    auto typed = Eval("const box = document.querySelector('[role=dialog] input[role=combobox]');"
                      "box.value = " + Quoted(name) + "; box.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    ASSERT_TRUE(typed) << typed.error().Message();
  };
  // Reads the choices and the error together, for the wait below to judge. e is null when no error
  // is shown.
  const std::string shown =
      "const o = [...document.querySelectorAll('#move-choices [role=option]')].map((x) => x.textContent);"
      "const e = document.querySelector('[role=dialog] .folder-name-error p.error');";
  // In each case exactly one of offered and error is filled: a name is either offered or refused
  // with a reason.
  struct Case {
    const char* typed;
    const char* offered;  // the create choice, or ""
    const char* error;
  };
  // The last name has spaces around it, which the offer must have dropped, and a slash with a name
  // on each side, which is allowed.
  const Case cases[] = {
      {"Bills*", "", "A folder can't be named that: do not use * or %."},
      {"Taxes//2024", "", "A folder can't be named that: a \"/\" needs a name on each side."},
      {"  Taxes/2024 ", "Create folder \u201cTaxes/2024\u201d", ""},
  };
  for (const Case& c : cases) {
    typeName(c.typed);
    // Keeps the answer to the former name from being read as the answer to this one. With an error
    // expected it waits for that exact text, otherwise for a choice that starts with "Create
    // folder"; an empty list of choices counts as not there yet.
    Json got = WaitFor(shown + "const want = " + Quoted(c.error) + ";"
                       "if (want ? e?.textContent !== want : o.every((x) => !x.startsWith('Create folder'))) return null;"
                       "return { options: o, error: e ? e.textContent : '' };");
    ASSERT_TRUE(got.is_object()) << c.typed;
    const std::string options = got["options"].dump();
    // Tests the first character, so "" stands for no offer, and then no create choice at all may
    // be listed.
    if (*c.offered) {
      EXPECT_NE(options.find(c.offered), std::string::npos) << c.typed << ": " << options;
    } else {
      EXPECT_EQ(options.find("Create folder"), std::string::npos) << c.typed << ": " << options;
    }
    EXPECT_EQ(got["error"], std::string(c.error)) << c.typed;
  }
}

// Shared documents lists the cloud-document links of the group's mail with
// their sender and message; its message opens in the reader.
TEST_F(MailboxPageTest, SharedDocumentsListsTheGroupsDocumentLinks) {
  // Goes straight into the stored message while the page is open; the page sees it because the
  // panel is opened only afterwards.
  Exec(nullptr,
       "UPDATE emails SET drive_links = '[{\"url\":\"https://docs.google.com/spreadsheets/d/abc/edit\",\"fileId\":\"abc\","
       "\"kind\":\"sheet\",\"title\":\"Budget 2024\"}]' WHERE id = 'invoice'",
       {});
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('nav.sidebar button.place')]"
                    "  .find((x) => x.textContent === 'Shared documents'); if (!b) return null; b.click(); return true;"),
            true);
  Json doc = WaitFor(
      "const d = document.querySelector('.documents-panel .document');"
      "if (!d) return null;"
      "return { title: d.querySelector('a').textContent, href: d.querySelector('a').getAttribute('href'),"
      "  kind: d.querySelector('.document-kind').textContent, from: d.querySelector('.document-from').textContent };");
  ASSERT_TRUE(doc.is_object()) << doc;
  EXPECT_EQ(doc["title"], "Budget 2024");
  EXPECT_EQ(doc["href"], "https://docs.google.com/spreadsheets/d/abc/edit");
  // textContent keeps the space and the dot that part the kind from the title, so they belong to
  // the expected text. The stored kind "sheet" is shown as a word for people.
  EXPECT_EQ(doc["kind"], " \u00b7 Spreadsheet");
  EXPECT_EQ(doc["from"], "Ann: Invoice 42");
  // A title that matches nothing lists nothing.
  auto typed = Eval("const i = document.querySelector('.documents-panel input[type=search]');"
                    "i.value = 'Holiday'; i.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  // A document was on the screen just before the typing, so an empty list now is the work of the
  // search and not of a panel still loading.
  EXPECT_EQ(WaitFor("return document.querySelector('.documents-panel .document') ? null : true;"), true);
}

TEST_F(MailboxPageTest, MuteArchivesTheConversationAndBlockAsksFirst) {
  // The list has one row for the conversation, titled after its newest message. Muting from it
  // must reach the older reply too, which is why two messages are checked below.
  OpenMenuOn("Weekend plans");
  Click("[role=menu] [data-action=mute]");
  WaitGone("Weekend plans");
  EXPECT_TRUE(Settles("the conversation muted",
                      [&] { return Text("SELECT COUNT(*) FROM thread_mutes WHERE thread_id = 't-plans'"); }, "1"));
  EXPECT_TRUE(Settles("the muted conversation's two messages archived",
                      [&] { return FolderTypeOf("plans") + " " + FolderTypeOf("plans-2"); }, "archive archive"));

  OpenMenuOn("Big sale");
  Click("[role=menu] [data-action=block]");
  // The heading must name the sender who would be blocked, not just the message the menu was
  // opened on.
  Json asked = WaitFor("return document.querySelector('[role=dialog] h3')?.textContent ?? null;");
  EXPECT_NE(asked.dump().find("deals@shop.example"), std::string::npos) << asked;
  // Nothing moves before the user says so.
  EXPECT_EQ(FolderTypeOf("promo"), "inbox");
  Click("[role=dialog] button.primary");
  WaitGone("Big sale");
  // Blocking goes by sender: the second sale is in a conversation of its own, was never clicked,
  // and must move as well.
  EXPECT_TRUE(Settles("the blocked sender's two messages in Blocked",
                      [&] { return FolderTypeOf("promo") + " " + FolderTypeOf("promo-2"); }, "blocked blocked"));
  WaitGone("Bigger sale");
}

// Mail that this computer holds only as the sync server gave it, of an
// account the user just signed in to here, before the account's own sync has
// matched it with the server's copies: it takes its actions as any mail
// does, without a word, and their changes wait in the queue for the
// matching.
TEST_F(MailboxPageTest, MailNotYetMatchedWithTheServerTakesItsActionsWhichWaitForTheMatching) {
  Exec(nullptr, "UPDATE accounts SET auth_method = 'password' WHERE id = ?", {account_});
  // An empty provider id is what marks the message as not yet matched with a copy on the server.
  Exec(nullptr, "UPDATE emails SET provider_message_id = '' WHERE id = 'invoice'", {});
  EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy('Invoice 42'); if (!r) return null; r.click(); return true;"), true);
  EXPECT_EQ(WaitFor("const h = document.querySelector('.reader .title-row h2');"
                    "return h && h.textContent.includes('Invoice 42') ? true : null;"),
            true);
  // Opening the conversation reads it, which queues the first change. The wait makes sure that
  // this has happened before Archive adds the second.
  EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy('Invoice 42'); return r && !r.classList.contains('unread') ? true : null;"),
            true);
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader .toolbar button')]"
                    "  .find((x) => x.textContent.trim() === 'Archive');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  WaitGone("Invoice 42");
  EXPECT_EQ(FolderTypeOf("invoice"), "archive");
  EXPECT_EQ(Text("SELECT is_read FROM emails WHERE id = 'invoice'"), "1");
  // Sorting by kind makes the answer the same whichever change was queued first. Both must be
  // pending: neither refused nor dropped for want of a server copy.
  EXPECT_EQ(Text("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM operations WHERE email_id = 'invoice' AND "
                 "state = 'pending' ORDER BY kind)"),
            "move set_flag");
  // Looks once, after both changes were found stored and queued. The probe counts the notices that
  // begin with a refusal, and there must be none.
  auto said = Eval("return [...document.querySelectorAll('.notices .notice span')]"
                   "  .filter((x) => x.textContent.startsWith(\"Kestiva couldn't\")).length;");
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, Json(0)) << "an action was refused";
}

TEST_F(MailboxPageTest, AMutedConversationSaysSoInTheReaderAndUnmutesInPlace) {
  // Stored before the conversation is opened, so the reader finds it muted when it first reads it.
  Exec(nullptr,
       "INSERT INTO thread_mutes (account_id, thread_id, muted_at) VALUES (?, 't-invoice', '2024-03-07T00:00:00Z')",
       {account_});
  EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy('Invoice 42'); if (!r) return null; r.click(); return true;"), true);
  // Asks for the pressed state, so the click lands only once the reader shows the conversation as
  // muted, and so unmutes.
  Click(".reader .toolbar button[aria-pressed=true][title^='New mail']");
  EXPECT_TRUE(Settles("the conversation unmuted", [&] { return Text("SELECT COUNT(*) FROM thread_mutes"); }, "0"));
  EXPECT_EQ(
      WaitFor("return document.querySelector(\".reader .toolbar button[title^='New mail']\") ? null : 'unmuted';"),
      "unmuted");
  // Unmuting leaves the conversation where it is.
  EXPECT_EQ(FolderTypeOf("invoice"), "inbox");
}

TEST_F(MailboxPageTest, TheReaderRenamesTheConversationAndKeepsANoteOnAMessage) {
  EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy('Invoice 42'); if (!r) return null; r.click(); return true;"), true);
  // Opens a small form in the reader by its button's text, fills the field with the given label
  // and submits. The three steps are separate waits because the page draws the form after the
  // click and takes up the typed text in its own time.
  auto edit = [&](const std::string& open_button, const std::string& field, const std::string& text) {
    EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.reader button')]"
                      "  .find((x) => x.textContent.trim() === " +
                      Quoted(open_button) +
                      ");"
                      "if (!b) return null; b.click(); return true;"),
              true);
    EXPECT_EQ(WaitFor("const f = document.querySelector(" + Quoted(".reader [aria-label='" + field + "']") +
                      ");"
                      "if (!f) return null;"
                      "f.value = " +
                      Quoted(text) +
                      "; f.dispatchEvent(new Event('input', { bubbles: true }));"
                      "return true;"),
              true);
    // Submits only while the field holds the typed text. If the page has redrawn the field with
    // its former value, the probe keeps waiting and does not save the wrong words.
    EXPECT_EQ(WaitFor("const f = document.querySelector(" + Quoted(".reader [aria-label='" + field + "']") +
                      ");"
                      "if (!f || f.value !== " +
                      Quoted(text) +
                      ") return null;"
                      "f.form.requestSubmit(); return true;"),
              true);
  };
  edit("Rename", "Conversation title", "Pay by Friday");
  EXPECT_EQ(WaitFor("const h = document.querySelector('.reader h2');"
                    "return h && h.textContent === 'Pay by Friday' ? h.textContent : null;"),
            "Pay by Friday");
  // The title is kept by conversation, while the note below is kept by message, so the two are
  // looked up by different ids.
  EXPECT_EQ(Text("SELECT title FROM thread_titles WHERE thread_id = 't-invoice'"), "Pay by Friday");

  edit("Add note", "Note", "Asked Ann for the PO number");
  EXPECT_EQ(WaitFor("return document.querySelector('.reader .note')?.textContent ?? null;"),
            "Asked Ann for the PO number");
  EXPECT_EQ(Text("SELECT note FROM email_notes WHERE email_id = 'invoice'"), "Asked Ann for the PO number");
}

TEST_F(MailboxPageTest, UnsubscribeSaysWhatItWillDoThenOffersTheListsPage) {
  OpenMenuOn("Invoice 42");
  // An Eval that fails gives a null Json here, which is not equal to false, so an error cannot
  // pass for a menu without the choice. OpenMenuOn has already waited for the menu, so one look is
  // enough.
  EXPECT_EQ(Eval("return !!document.querySelector('[role=menu] [data-action=unsubscribe]');").value_or(Json()), false);
  // Closes this menu first, so that the next click cannot find an item of the old one.
  auto esc = Eval(
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
      "return true;");
  ASSERT_TRUE(esc) << esc.error().Message();

  OpenMenuOn("Monthly letter");
  Click("[role=menu] [data-action=unsubscribe]");
  Json plan = WaitFor("return document.querySelector('[role=dialog] p')?.textContent ?? null;");
  EXPECT_NE(plan.dump().find("Kestiva will leave this mailing list"), std::string::npos) << plan;
  Click("[role=dialog] button.primary");
  // The link exists only in the outcome shown after the confirming click, so waiting for it also
  // waits for the back end's answer.
  Json done = WaitFor(
      "const a = document.querySelector('[role=dialog] .outcome a');"
      "return a ? { href: a.href, target: a.target, text: document.querySelector('.outcome').textContent } : null;");
  ASSERT_TRUE(done.is_object());
  // The link is the one from the message's header without its angle brackets.
  EXPECT_EQ(done["href"], "https://list.example/leave?u=7");
  EXPECT_EQ(done["target"], "_blank");
}

TEST_F(MailboxPageTest, ReadAndDoneMarksChangeFromTheMenu) {
  // The tab's badge counts unread conversations, and follows a mark at once,
  // not when the user next switches tabs.
  const std::string badge =
      "const p = [...document.querySelectorAll('.sidebar .places .place')]"
      "  .find((x) => x.querySelector('.name')?.textContent === 'Imbox');"
      "const c = p?.querySelector('.count')?.textContent ?? null;";
  // Six unread messages make 5, as the two in the plans conversation count once. Reading Invoice
  // 42 must bring it to 4.
  EXPECT_EQ(WaitFor(badge + "return c === '5' ? c : null;"), "5");
  OpenMenuOn("Invoice 42");
  Click("[role=menu] [data-action=read]");
  EXPECT_EQ(
      WaitFor(kRowBy + "const r = rowBy('Invoice 42'); return r && !r.classList.contains('unread') ? true : null;"),
      true);
  // The stored value is waited for as well as the row's look, since the page may change the row
  // before the back end has written the mark.
  EXPECT_TRUE(Settles("the menu's read stored", [&] { return Text("SELECT is_read FROM emails WHERE id = 'invoice'"); }, "1"));
  EXPECT_EQ(WaitFor(badge + "return c === '4' ? c : null;"), "4");

  // U on the selected conversation turns it back, and again.
  auto u = Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'U', bubbles: true })); return true;");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(
      WaitFor(kRowBy + "const r = rowBy('Invoice 42'); return r && r.classList.contains('unread') ? true : null;"),
      true);
  // The second U is pressed only after the first one's change is stored. Each press turns the
  // present state round, so pressed too early it could start from the old one.
  EXPECT_TRUE(Settles("U's unread stored", [&] { return Text("SELECT is_read FROM emails WHERE id = 'invoice'"); }, "0"));
  u = Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'U', bubbles: true })); return true;");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(Settles("the second U's read stored", [&] { return Text("SELECT is_read FROM emails WHERE id = 'invoice'"); }, "1"));

  OpenMenuOn("Invoice 42");
  // A read conversation offers unread instead.
  EXPECT_EQ(WaitFor("return document.querySelector('[role=menu] [data-action=unread]') ? true : null;"), true);
  Click("[role=menu] [data-action=done]");
  EXPECT_TRUE(Settles("the conversation marked done",
                      [&] { return Text("SELECT COUNT(*) FROM email_marks_done WHERE email_id = 'invoice'"); }, "1"));
}

// U on a conversation the user forwarded: the others' messages turn
// unread, the user's own forward in Sent stays read, here and at the
// server.
TEST_F(MailboxPageTest, UnreadLeavesTheUsersOwnForwardRead) {
  db::Msg fwd;
  // Put in the conversation after the page has started: a message in Sent that belongs to no tab
  // and is read from the start, as the user's own mail is.
  fwd.id = "plans-fwd";
  fwd.folder = F("sent");
  fwd.tab = std::nullopt;
  fwd.sender = "me@example.com";
  fwd.subject = "Fwd: Weekend plans";
  fwd.ts = "2024-03-05T11:00:00Z";
  fwd.thread_id = "t-plans";
  fwd.read = true;
  Put(fwd);
  ASSERT_EQ(WaitFor(kRowBy + "const r = rowBy('Weekend plans'); if (!r) return null; r.click(); return true;"), true);
  // Opening must have read the others' messages before U is pressed. U turns the state round, and
  // on a conversation still unread it would mark it read.
  EXPECT_TRUE(Settles("the opened conversation read", [&] { return Text("SELECT is_read FROM emails WHERE id = 'plans'"); }, "1"));
  const std::string ops_for_fwd = "SELECT COUNT(*) FROM operations WHERE email_id = 'plans-fwd'";
  // Counted before U and compared afterwards, so the check does not depend on whether opening the
  // conversation had queued anything for the forward.
  const std::string before = Text(ops_for_fwd);
  auto u = Eval("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'U', bubbles: true })); return true;");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(Settles(
      "the others' messages unread",
      [&] {
        return Text("SELECT is_read FROM emails WHERE id = 'plans'") + " " +
               Text("SELECT is_read FROM emails WHERE id = 'plans-2'");
      },
      "0 0"));
  EXPECT_EQ(Text("SELECT is_read FROM emails WHERE id = 'plans-fwd'"), "1");
  EXPECT_EQ(Text(ops_for_fwd), before) << "nothing asks the server to mark the forward unseen";
}

TEST_F(MailboxPageTest, TheReaderListsTheMessagesFilesWithTheirStoredRows) {
  // Three files, of which the logo carries a content id and so belongs in the message's text; the
  // reader must list the other two only.
  Exec(nullptr, "UPDATE emails SET has_attachment = 1, attachment_metadata = ? WHERE id = 'letter'",
       {std::string(R"([{"filename":"report.pdf","mime_type":"application/pdf","size":120000,"part_num":"2"},)"
                    R"({"filename":"logo.png","mime_type":"image/png","size":900,"part_num":"3","content_id":"l@x"},)"
                    R"({"filename":"photo.png","mime_type":"image/png","size":300000,"part_num":"4"}])")});
  // The stored rows; another message's row with the same part number must
  // not be taken for this one's.
  auto row = [&](const std::string& email, const std::string& part, const std::string& name) {
    // Every stored row says one byte and PDF, whatever the file. The sizes and types expected
    // below must therefore come from the message's own metadata, and only the id from the row.
    auto r = db().Exec(
        "INSERT INTO attachments (email_id, account_id, part_num, filename, mime_type, size_bytes) VALUES (?, ?, ?, ?, "
        "'application/pdf', 1)",
        {email, account_, part, name});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->last_insert_id : 0;
  };
  // Put in first, under the same part number as the report: a lookup by part number alone could
  // find this row instead.
  row("invoice", "2", "other.pdf");
  const int64_t report = row("letter", "2", "report.pdf");
  const int64_t photo = row("letter", "4", "photo.png");

  EXPECT_EQ(WaitFor(kRowBy + "const r = rowBy('Monthly letter'); if (!r) return null; r.click(); return true;"), true);
  // Waits for exactly two files, each with its id, as a file may be listed before its stored row
  // is known.
  Json shown = WaitFor(
      "const items = [...document.querySelectorAll('.reader .attachment')];"
      "if (items.length !== 2 || items.some((li) => !li.dataset.attachmentId)) return null;"
      "return items.map((li) => [li.querySelector('.file').textContent, li.dataset.attachmentId,"
      "  li.querySelector('.size')?.textContent ?? '', li.querySelector('.thumb').textContent]);");
  ASSERT_TRUE(shown.is_array()) << shown;
  // The ids stand in quotes because the page's data attributes are strings. Sizes are in units of
  // 1024 bytes, rounded: 120000 gives 117 KB and 300000 gives 293 KB.
  EXPECT_EQ(shown, Json::parse("[[\"report.pdf\", \"" + std::to_string(report) +
                               "\", \"117 KB\", \"PDF\"],"
                               " [\"photo.png\", \"" +
                               std::to_string(photo) + "\", \"293 KB\", \"PNG\"]]"));
  Json buttons = WaitFor(
      "return [...document.querySelectorAll('.reader .attachment button')].map((b) => b.getAttribute('aria-label'));");
  EXPECT_EQ(buttons,
            Json::parse(R"(["Open report.pdf", "Download report.pdf", "Open photo.png", "Download photo.png"])"));
}

TEST_F(MailboxPageTest, TheOutboxListsAFailedChangeInTheBackEndsWordsUntilDismissed) {
  // The row is written as a change that has used up its tries. No drainer runs in these tests, so
  // nothing picks it up and it stays failed until the page dismisses it.
  Exec(nullptr,
       "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
       "created_at, updated_at) VALUES ('op-1', 'invoice', ?, 'move', 'move', '{}', 'failed', 5, "
       "'imap: NO [TRYCREATE] no such mailbox', 1, 2)",
       {account_});
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                    "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  Json failed = WaitFor(
      "const li = document.querySelector('.outbox ul.failed li');"
      "if (!li) return null;"
      "return { kind: li.querySelector('.kind').textContent, subject: li.querySelector('.subject').textContent,"
      "  summary: li.querySelector('.summary').textContent, detail: li.querySelector('.detail').textContent,"
      "  counts: document.querySelector('.outbox .counts')?.textContent ?? '' };");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["kind"], "Move");
  EXPECT_EQ(failed["subject"], "Invoice 42");
  // The server's raw answer is turned into what went wrong and what became of the message; the raw
  // words are checked on their own as the detail.
  EXPECT_EQ(failed["summary"],
            "Couldn't move an email on the server \u2014 the folder it was going to is no longer on the mail server, so it "
            "is back where it was.");
  EXPECT_EQ(failed["detail"], "imap: NO [TRYCREATE] no such mailbox");
  EXPECT_EQ(failed["counts"], "0 waiting, 0 being sent, 1 failed");

  Click(".outbox ul.failed li button");
  EXPECT_EQ(WaitFor("return document.querySelector('.outbox ul.failed li') ? null : "
                    "document.querySelector('.outbox .empty:last-of-type')?.textContent ?? null;"),
            "No failed changes.");
  // Dismissing deletes the row itself and does not just hide it in the list.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM operations"), "0");
}

TEST_F(MailboxPageTest, AFailedSendIsListedOnceAndItsNoticeGoesWhenItIsSent) {
  // A send has no stored message here, so its email id is empty. The Message-ID is what ties this
  // row to the notice announced below.
  Exec(nullptr,
       "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
       "rfc_message_id, created_at, updated_at) VALUES ('op-send', '', ?, 'send', 'send:q@x', '{}', 'failed', 5, "
       "'smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused', 'q@x', 1, 2)",
       {account_});
  // The drainer's announcement of the failure, as the page gets it.
  pagetest::g_app->Emit("operations:failed",
                        R"({"failures": [{"kind": "send", "message": "Not sent.", "rfc_message_id": "q@x"}]})");
  EXPECT_EQ(WaitFor("return [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes('Not sent.'))"
                    " ? true : null;"),
            true);
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                    "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  // A send that failed also carries the general class of sends, so the count of those being sent
  // has to leave it out. The third count shows that it is not listed again among the failed
  // changes.
  Json lists = WaitFor(
      "if (!document.querySelector('.outbox ul.not-sent li')) return null;"
      "return { sending: document.querySelectorAll('.outbox ul.sends:not(.not-sent) li').length,"
      "  notSent: document.querySelectorAll('.outbox ul.not-sent li').length,"
      "  failedChanges: document.querySelectorAll('.outbox ul.failed li').length };");
  EXPECT_EQ(lists, Json::parse(R"({"sending": 0, "notSent": 1, "failedChanges": 0})"));

  // Retried and delivered elsewhere: the back end no longer reports it, and
  // the failure's notice goes with it.
  Exec(nullptr, "UPDATE operations SET state = 'confirmed' WHERE id = 'op-send'", {});
  // The row was changed behind the page's back; this event is what makes the page read the
  // operations again.
  pagetest::g_app->Emit("operations:changed", "{}");
  EXPECT_EQ(WaitFor("return [...document.querySelectorAll('.notice')].some((n) => n.textContent.includes('Not sent.'))"
                    " ? null : 'gone';"),
            "gone");
  EXPECT_EQ(WaitFor("return document.querySelector('.outbox ul.not-sent') ? null : 'gone';"), "gone");
}

// A failure of a send the user dismissed, told again while the send has not
// changed (a second report of it, as the sync server's or a re-arm's), is
// not shown again; once the send was tried anew and failed again, it is.
TEST_F(MailboxPageTest, ADismissedFailureStaysDismissedUntilItsSendChanges) {
  // Two failed sends, so that the second can later prove that an event arrived which should show
  // nothing for the first.
  for (const char* mid : {"r@x", "s@x"}) {
    Exec(nullptr,
         "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
         "rfc_message_id, created_at, updated_at) VALUES (?, '', ?, 'send', ?, '{}', 'failed', 1, "
         "'smtp data close: 554 5.6.0 Message rejected', ?, 1, 2)",
         {std::string("op-") + mid, account_, std::string("send:") + mid, std::string(mid)});
  }
  // Sends one event with an entry for each id, each with a text of its own, so a notice can be
  // told by its words.
  const auto failed = [](const std::vector<std::string>& mids) {
    Json items = Json::array();
    for (const auto& mid : mids) {
      items.push_back({{"kind", "send"}, {"message", "Not sent: " + mid + "."}, {"rfc_message_id", mid}});
    }
    pagetest::g_app->Emit("operations:failed", Json{{"failures", items}}.dump());
  };
  const std::string shown =
      "return [...document.querySelectorAll('.notices .notice span:first-child')].map((x) => x.textContent);";
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                    "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  failed({"r@x"});
  // Finds the notice and dismisses it in one probe. The later checks depend on this having been
  // the user's doing and not the notice going by itself.
  EXPECT_EQ(WaitFor("const n = [...document.querySelectorAll('.notices .notice')].find((x) => "
                    "x.textContent.includes('Not sent: r@x.')); if (!n) return null;"
                    "n.querySelector('button[aria-label=Dismiss]').click(); return true;"),
            true);
  EXPECT_EQ(WaitFor("return document.querySelector('.notices .notice') ? null : 'gone';"), "gone");

  // Told again beside another send's first failure: only that one shows.
  failed({"r@x", "s@x"});
  // The notice for s@x proves that the page has taken in the event, so the absence of r@x means it
  // was held back and not merely late. The inner function turns the snippet's return into a value
  // to test.
  EXPECT_EQ(WaitFor("const s = (() => {" + shown + "})(); return s.length ? s : null;"),
            Json::array({"Not sent: s@x."}));

  // Tried anew (the outbox reads it as being sent), and failed again.
  Exec(nullptr, "UPDATE operations SET state = 'pending' WHERE id = 'op-r@x'", {});
  pagetest::g_app->Emit("operations:changed", "{}");
  // The page must see the send under way before it fails again. Were both changes made at once,
  // the page would find the send as it was and keep the notice dismissed.
  EXPECT_EQ(WaitFor("return document.querySelectorAll('.outbox li.send.sending').length === 1 ? true : null;"), true);
  Exec(nullptr, "UPDATE operations SET state = 'failed' WHERE id = 'op-r@x'", {});
  failed({"r@x"});
  // The new notice comes after the one still standing, so the order shows as well that r@x was
  // added afresh.
  EXPECT_EQ(WaitFor("const s = (() => {" + shown + "})(); return s.length === 2 ? s : null;"),
            Json::array({"Not sent: s@x.", "Not sent: r@x."}));
}

// However many notices stack up, and however long the server's words in
// them, none lies over a button of the Outbox: the middle of each button,
// scrolled into view, is the button itself, where a click lands. The strip
// shows the newest few and counts the rest, and opened it holds them all,
// still over no button.
TEST_F(MailboxPageTest, StackedNoticesNeverLieOverTheOutboxButtons) {
  // Long on purpose, with a stretch that has no spaces to break at, so that each notice grows as
  // tall and wide as real ones do.
  const std::string words =
      "Not sent \u2014 your mail server refused the message: 550 5.7.1 <rita@example.com>: Recipient address rejected: "
      "Access denied. AS(201806281) [DB8EUR05FT042.eop-eur05.prod.protection.outlook.com]";
  for (int i = 0; i < 5; ++i) {
    const std::string mid = "stack-" + std::to_string(i) + "@x";
    Exec(nullptr,
         "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
         "rfc_message_id, created_at, updated_at) VALUES (?, '', ?, 'send', ?, '{}', 'failed', 1, "
         "'smtp rcpt: 550 5.7.1 Recipient address rejected', ?, 1, 2)",
         {"op-" + mid, account_, "send:" + mid, mid});
    // The JSON is pieced together as text, so the words must hold no quotes or backslashes. Each
    // event has its own Message-ID and hence its own notice.
    pagetest::g_app->Emit("operations:failed", R"({"failures": [{"kind": "send", "message": ")" + words +
                                                   R"(", "rfc_message_id": ")" + mid + R"("}]})");
  }
  // Five notices with three shown leave two to count.
  EXPECT_EQ(WaitFor("return document.querySelector('.notices .notices-more')?.textContent === '2 more notices' ? "
                    "true : null;"),
            true);
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                    "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  // Brings each button into view and asks the page which element lies at its middle. The button
  // itself or something inside it is right; anything else is noted with what covers it, so a
  // failure names both.
  const std::string covered =
      "const covered = [];"
      "const buttons = [...document.querySelectorAll('.outbox button')];"
      "for (const b of buttons) {"
      "  b.scrollIntoView({ block: 'nearest' });"
      "  const r = b.getBoundingClientRect();"
      "  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
      "  if (!b.contains(hit)) covered.push(b.textContent + ' lies under ' + (hit?.closest('.notice') ? 'a notice' :"
      "    hit?.className ?? 'nothing'));"
      "}"
      "return { buttons: buttons.length, covered, notices: document.querySelectorAll('.notice').length };";
  // The buttons are judged only when all five sends are listed; an outbox still loading would have
  // few buttons or none and pass too easily.
  Json seen = WaitFor("if (document.querySelectorAll('.outbox ul.not-sent li').length < 5) return null;" + covered);
  ASSERT_TRUE(seen.is_object());
  // At least two buttons for each of the five sends. This also keeps the empty list of covered
  // buttons from being true for lack of buttons.
  EXPECT_GE(seen["buttons"].get<int>(), 10);
  EXPECT_EQ(seen["notices"], 3) << "the strip shows the newest few";
  EXPECT_EQ(seen["covered"], Json::array()) << seen.dump();
  pagetest::Snapshot("notices-stacked");

  Click(".notices .notices-more");
  // The same look again with the strip at its tallest, once all five notices are drawn.
  Json opened = WaitFor("if (document.querySelectorAll('.notice').length < 5) return null;" + covered);
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["notices"], 5) << "the notices stay while their sends have not gone";
  EXPECT_EQ(opened["covered"], Json::array()) << opened.dump();
  pagetest::Snapshot("notices-stacked-opened");
}

// A reply sent from the phone that the hub could not deliver: this desktop
// holds only the hub's report of it, and the outbox lists it among the
// sends not sent, under the reply's subject, with the mail server's reason
// in words and its raw words under Details.
TEST_F(MailboxPageTest, AReplyFromThePhoneTheHubCouldNotSendIsListedWithItsSubjectAndWhy) {
  const std::string detail = "sync server could not send: send: smtp data close: 554 5.6.0 Message rejected as spam";
  auto recorded = db::RecordHubHeldFailedSend(db(), account_, "<phone-reply@x>", detail);
  // Both are needed: the call went through, and it answered yes.
  ASSERT_TRUE(recorded && *recorded);
  // The cloud pull's announcement of it, as the page gets it.
  pagetest::g_app->Emit(
      "operations:failed",
      Json{{"failures", Json::array({Json{{"account_id", account_},
                                          {"kind", "send"},
                                          {"email_id", "<phone-reply@x>"},
                                          {"rfc_message_id", "<phone-reply@x>"},
                                          {"subject", "Re: Plans"},
                                          {"message", "\"Re: Plans\" was not sent."},
                                          {"held_elsewhere", true},
                                          {"detail", "send: smtp data close: 554 5.6.0 Message rejected as spam"}}})}}
          .dump());
  // Its notice leads to the outbox: this desktop has no copy to send again.
  EXPECT_EQ(WaitFor("const n = [...document.querySelectorAll('.notice')].find((x) => x.textContent.includes("
                    "'was not sent.')); return n ? [...n.querySelectorAll(':scope > button')]"
                    ".map((b) => b.getAttribute('aria-label') ?? b.textContent) : null;"),
            Json::array({"Open Outbox", "Dismiss"}));
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.sidebar .place')]"
                    "  .find((x) => x.querySelector('.name')?.textContent === 'Outbox');"
                    "if (!b) return null; b.click(); return true;"),
            true);
  // Reads the whole entry in one go; parts that may be missing answer an empty text and fail their
  // own check, not the script.
  Json shown = WaitFor(
      "const li = document.querySelector('.outbox ul.not-sent li');"
      "if (!li) return null;"
      "return { subject: li.querySelector('.subject').textContent, state: li.querySelector('.state').textContent,"
      "  raw: li.querySelector('details code')?.textContent ?? '',"
      "  note: li.querySelector('.note')?.textContent ?? '',"
      "  buttons: [...li.querySelectorAll('.buttons button')].map((b) => b.textContent),"
      "  failedChanges: document.querySelectorAll('.outbox ul.failed li').length };");
  ASSERT_TRUE(shown.is_object()) << shown;
  // The recording call above was not given the subject, so the page can only have it from the
  // event.
  EXPECT_EQ(shown["subject"], "Re: Plans");
  // Neither Retry nor Cancel sending, which only the phone could carry out.
  EXPECT_EQ(shown["buttons"], Json::array({"Dismiss"}));
  EXPECT_EQ(shown["note"], "It was sent from another device, which keeps the message: try it again there.");
  // Leaves out the hub's and the sending step's own words and keeps the mail server's; the next
  // check finds the whole text under the details.
  EXPECT_EQ(shown["state"], "Not sent \u2014 your mail server refused the message: 554 5.6.0 Message rejected as spam.");
  EXPECT_EQ(shown["raw"], detail);
  EXPECT_EQ(shown["failedChanges"], 0) << "listed once, among the sends";
}

// What the outbox says of a send that waits after a failed try and of one
// that may have gone out, in words with the raw error under Details; the
// second is sent again only once the user has read that it may arrive twice.
TEST_F(MailboxPageTest, TheOutboxSaysWhyASendWaitsAndAsksBeforeASecondCopy) {
  // Milliseconds since the epoch, ten minutes ahead: far enough that the send is still waiting
  // when the page is read.
  const int64_t next_try = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                               .count();
  Exec(nullptr,
       "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
       "rfc_message_id, next_attempt_at, created_at, updated_at) VALUES ('op-wait', 'w@x', ?, 'send', 'send:w@x', "
       "'{}', 'pending', 1, 'smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused', 'w@x', ?, 1, 2)",
       {account_, next_try});
  // Takes its error text from the constant the back end itself uses, so the page's way of knowing
  // such a send is tried against the real words.
  Exec(nullptr,
       "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, state, attempts, last_error, "
       "rfc_message_id, created_at, updated_at) VALUES ('op-unknown', 'u@x', ?, 'send', 'send:u@x', '{}', 'failed', 1, "
       "?, 'u@x', 1, 3)",
       {account_, services::operations::errSendOutcomeUnknown.Message()});
  // The waiting row holds no subject; this event gives the page one for that Message-ID.
  pagetest::g_app->Emit("email:sent", R"({"accountId": 1, "messageId": "w@x", "subject": "Quarterly plan"})");
  pagetest::g_app->Emit("operations:failed",
                        Json{{"failures", Json::array({Json{{"kind", "send"},
                                                            {"message", "May have gone out."},
                                                            {"rfc_message_id", "u@x"},
                                                            {"outcome_unknown", true}}})}}
                            .dump());
  // The notice of the one that may have gone out leads to the outbox
  // rather than sending it again.
  EXPECT_EQ(WaitFor("const n = [...document.querySelectorAll('.notice')].find((n) => "
                    "n.textContent.includes('May have gone out.'));"
                    "if (!n) return null; const b = n.querySelector('button');"
                    "if (!b || b.textContent !== 'Open Outbox') return b ? b.textContent : null; b.click(); return true;"),
            true);
  Json shown = WaitFor(
      "const w = document.querySelector('.outbox li.send.waiting');"
      "const u = document.querySelector('.outbox ul.not-sent li');"
      "if (!w || !u) return null;"
      "return { waiting: w.querySelector('.state').textContent, waitingRaw: w.querySelector('details code').textContent,"
      "  unknown: u.querySelector('.state').textContent, button: u.querySelector('.buttons button').textContent };");
  ASSERT_TRUE(shown.is_object()) << shown;
  // The next try is named by its time, or by its day and time once it
  // falls after midnight.
  EXPECT_EQ(shown["waiting"].get<std::string>().rfind(
                "Waiting to try again \u2014 nothing answers at your outgoing mail server's address; check its server "
                "name and port in the account's settings. Next try ",
                0),
            0u)
      << shown["waiting"];
  // The day is optional: near midnight the ten minutes reach into the next day, and the text then
  // reads like "Jan 3 at 0:04" and not just "at 23:50".
  EXPECT_TRUE(std::regex_search(shown["waiting"].get<std::string>(),
                                std::regex("Next try (\\w+ \\d+ )?at \\d{1,2}:\\d{2}")))
      << shown["waiting"];
  EXPECT_EQ(shown["waitingRaw"], "smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused");
  EXPECT_NE(shown["unknown"].get<std::string>().find("Sending it again may deliver a second copy."), std::string::npos)
      << shown["unknown"];
  EXPECT_EQ(shown["button"], "Send again\u2026");

  // Send again: asked first; cancelled, nothing moves.
  Click(".outbox ul.not-sent li .buttons button");
  EXPECT_EQ(WaitFor("return document.querySelector('.outbox ul.not-sent li .confirm .warning')?.textContent ?? null;"),
            "It may already have reached its recipients: sending it again may deliver a second copy.");
  // The first click may only ask. A send queued already at this point would have left the failed
  // state.
  EXPECT_EQ(Text("SELECT state FROM operations WHERE id = 'op-unknown'"), "failed");
  EXPECT_EQ(WaitFor("const b = [...document.querySelectorAll('.outbox .confirm button')].find((x) => "
                    "x.textContent === 'Send again'); if (!b) return null; b.click(); return true;"),
            true);
  // With no drainer at work the send stays pending, so the state is still there to be read.
  EXPECT_TRUE(Settles("the send queued again",
                      [&] { return Text("SELECT state FROM operations WHERE id = 'op-unknown'"); }, "pending"));
}

}  // namespace
}  // namespace kestiva

// Sets up the outbox directory and the extra services, then leaves the run to the harness, whose
// result becomes the exit code.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kestiva::pagetest::PageExtras extras;
  // UseMailbox comes first because the optionals are empty until then and have no object whose
  // address could be taken. The addresses are bound this once; later databases reuse the same
  // places.
  extras.bind = [](kestiva::desktop::BoundServices& bound, const std::shared_ptr<kestiva::db::Database>& database) {
    kestiva::UseMailbox(database);
    bound.mailbox = &*kestiva::g_mailbox;
    bound.content = &kestiva::g_content;
    bound.send = &*kestiva::g_send;
  };
  extras.use_database = kestiva::UseMailbox;
  // The send service goes before the operations service it was given. Doing this here, and not at
  // the program's exit, ends the services while the rest they rely on still stands.
  extras.shutdown = [] {
    kestiva::g_mailbox.reset();
    kestiva::g_send.reset();
    kestiva::g_ops.reset();
  };
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X
  // characters.
  char outbox_dir[] = "/tmp/kestiva-page-outbox-XXXXXX";
  if (!mkdtemp(outbox_dir)) return 1;
  // Must be set before RunPageTests, because bind makes the services, and they take this
  // directory.
  kestiva::g_outbox_dir = outbox_dir;
  int rc = kestiva::pagetest::RunPageTests("frontend_page_test", std::move(extras));
  std::error_code ec;
  // The form with an error code does not throw, so a directory that cannot be removed does not
  // change the result of the tests.
  std::filesystem::remove_all(outbox_dir, ec);
  return rc;
}
