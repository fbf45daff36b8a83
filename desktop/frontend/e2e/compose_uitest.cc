// The composer in the real window (see page_harness.h) over the program's
// send pipeline and drafts on a database on disk. No drainer runs, so a sent
// message stays in the queue, where the test reads exactly what the page
// asked the back end to send: its envelope and the raw message.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/signatures.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"
#include "core/services/email/email_service.h"
#include "core/services/operations/outbox.h"
#include "core/services/operations/service.h"
#include "core/services/send/drafts.h"
#include "core/services/send/send.h"
#include "core/services/sync/conn/pool.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"

namespace kestiva {
namespace {

using pagetest::Eval;
using pagetest::StartPageOn;
using pagetest::WaitFor;

// The program's sending services over the page's first database; every test
// shares it (the bound services keep the database they were made with) and
// uses messages of its own.
std::shared_ptr<db::Database> g_db;
// Temporary directory that main makes before the tests and removes after them. It holds the
// outbox's raw messages, the inline pictures and the files the tests drop on the page.
std::string g_data_dir;
// Shared, because the SendService's options hold it as well. The shutdown hook in main lets this
// reference go last of the three services.
std::shared_ptr<services::operations::OperationsService> g_ops;
std::unique_ptr<services::send::SendService> g_send;
// Made with a raw pointer to g_send, so it must be destroyed before g_send; main's shutdown hook
// keeps that order.
std::unique_ptr<services::send::DraftService> g_drafts;
// The program's connection pool, whose user-foreground sections hold the
// background body caching back.
std::shared_ptr<services::sync::ConnPool> g_pool;

// Row ids of the fixture's group, account and inbox. Zero means the row could not be made, and the
// EXPECT in TheMailbox has then already reported it.
struct Mailbox {
  int64_t group = 0;
  int64_t account = 0;
  int64_t inbox = 0;
};

// One group with the user's account (and an alias), made once.
const Mailbox& TheMailbox() {
  // Built on the first call, which must come after main's bind hook has set g_db. The static keeps
  // the rows for the whole run, so later calls add nothing to the database. The checks are EXPECT
  // and not ASSERT because a fatal assertion returns no value and this lambda has to return one.
  static Mailbox m = [] {
    Mailbox out;
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(*g_db, g);
    EXPECT_OK(group);
    out.group = group ? group->ID : 0;
    db::NewAccount a;
    a.GroupID = out.group;
    a.Email = "me@example.com";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    a.SetupCompleted = true;
    auto acc = db::CreateAccount(*g_db, a);
    EXPECT_OK(acc);
    out.account = acc ? acc->ID : 0;
    // The reply-all test relies on this alias: it must be recognised as the user's own address and
    // left out of the answer.
    EXPECT_OK(db::AddAccountAlias(*g_db, out.account, "me.alias@example.com"));
    for (const char* t : {"inbox", "sent", "drafts"}) {
      // For the inbox the remote name differs from the type ("INBOX" and "inbox"); the other two
      // use one word for both, such as "sent" and "sent".
      auto r = g_db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                          {out.account, std::string(t) == "inbox" ? "INBOX" : t, t});
      EXPECT_OK(r);
      // The inbox is the folder PutMessage files its messages in, so its id is the one kept.
      if (r && std::string(t) == "inbox") out.inbox = r->last_insert_id;
    }
    return out;
  }();
  return m;
}

void PutMessage(const std::string& id, const std::string& subject, const std::string& to_json,
                const std::string& cc_json) {
  // Counts up across tests, from 101 for the first message, so that messages in the shared inbox
  // do not get the same uid twice.
  static int uid = 100;
  const Mailbox& m = TheMailbox();
  auto r = g_db->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp, effective_ts, thread_id, split_inbox_id, is_read, to_addrs, cc_addrs) "
      "VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.com', ?, 'Hello there', '2024-03-01T10:00:00Z', "
      "'2024-03-01T10:00:00Z', ?, 'imbox', 1, ?, ?)",
      {id, m.account, m.inbox, ++uid, "<" + id + "@example.com>", subject, "t-" + id, to_json, cc_json});
  ASSERT_OK(r);
}

// The one "send" operation the page queued for a subject: its envelope and
// its raw message.
struct Queued {
  // The envelope as the payload states it, kept apart from the headers in the raw message so that
  // a test can check each by itself.
  std::vector<std::string> recipients;
  std::string raw;
};

// Finds the newest queued send whose raw message contains the given text; the tests pass a
// subject. Rows come oldest first and each match replaces the one before, so the last match is
// returned. An empty hint matches every message. It returns nullopt when the query fails or
// nothing matches, which Eventually reads as "not yet".
std::optional<Queued> QueuedSend(const std::string& message_id_hint = "") {
  auto rows = g_db->Query("SELECT payload FROM operations WHERE kind = 'send' ORDER BY created_at");
  if (!rows) return std::nullopt;
  std::optional<Queued> last;
  while (rows->Next()) {
    auto p = db::ParseSendPayload(rows->Text(0));
    // A payload that does not parse, or a raw message that does not load, is passed over and not
    // reported, so a poll simply tries again.
    if (!p) continue;
    // The payload carries a reference and the message itself lies in the outbox. This must be the
    // same directory that main gives to the OperationsService.
    auto raw = services::operations::Outbox::InDir(g_data_dir).loadOutboxRaw(p->RawRef);
    if (!raw) continue;
    if (!message_id_hint.empty() && raw->find(message_id_hint) == std::string::npos) continue;
    last = Queued{p->Recipients.value_or(std::vector<std::string>{}), *raw};
  }
  return last;
}

std::string DraftColumn(const std::string& where_sql, const std::string& column) {
  // Both texts are the test's own literals.
  auto row = g_db->QueryRow("SELECT " + column + " FROM drafts WHERE " + where_sql);
  // A failed query, a missing row and a NULL column all come back as "". So an empty id means
  // there is no such draft, and an empty send_at means it has no time yet.
  if (!row.ok()) return "";
  return row.IsNull(0) ? "" : row.Text(0);
}

// Clicks the button with this text inside the element the selector names.
std::string Click(const std::string& scope, const std::string& text) {
  // Returns the script and does not run it; the caller passes it to Eval or WaitFor. A button that
  // is not there gives null, which lets WaitFor go on waiting. The button's trimmed text must
  // match exactly, so "Reply" does not hit "Reply all". A scripted click does not move the focus
  // as a user's does, hence the focus() first; the closed-reply test depends on it. Both arguments
  // land inside single-quoted JavaScript strings and must not contain such a quote.
  return "const b = [...document.querySelectorAll('" + scope + " button')].find((x) => x.textContent.trim() === '" +
         text + "'); if (!b) return null; b.focus(); b.click(); return true;";
}

// Types into the composer's fields the way the page hears a user.
const char* kTypeHelpers = R"JS(
  const type = (el, text) => { el.value = text; el.dispatchEvent(new Event('input', { bubbles: true })); };
  const composer = document.querySelector('.composer');
)JS";

// Types into the editor at its start, as a user would.
Result<Json> TypeIntoEditor(const std::string& text) {
  // Inserts through execCommand, so the page gets the editing events that setting the text
  // directly would not cause. The caret is put at the start because the editor may already hold a
  // signature or an earlier text. Json(...).dump() turns the text into a quoted and escaped
  // JavaScript string. The composer must be open already, since the helpers look it up once when
  // the script starts.
  return Eval(std::string(kTypeHelpers) +
              "const ed = composer.querySelector('.editor-text'); ed.focus();"
              "const sel = getSelection(); sel.selectAllChildren(ed); sel.collapseToStart();"
              "document.execCommand('insertText', false, " +
              Json(text).dump() + "); return true;");
}

// Opens a new message and fills in a recipient, the subject and the text.
void WriteNewMessage(const std::string& to, const std::string& subject, const std::string& text) {
  ASSERT_EQ(WaitFor(Click(".titlebar", "New message")), true);
  // The next script reads from the composer at once and would throw on null if it ran before the
  // composer is drawn.
  WaitFor("return document.querySelector('.composer .editor-text') ? true : null;");
  auto typed = Eval(std::string(kTypeHelpers) + "type(composer.querySelector('.recipients input'), " + Json(to).dump() +
                    ");" + "type(composer.querySelector('input.subject'), " + Json(subject).dump() + "); return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  // With an empty text the editor is left untouched, as the attachment-only test needs.
  if (!text.empty()) {
    auto t = TypeIntoEditor(text);
    ASSERT_TRUE(t) << t.error().Message();
  }
}

// The Present overloads tell Eventually when to stop: a probe says "not yet" with an empty string
// or an empty optional.
bool Present(const std::string& s) { return !s.empty(); }
template <class T>
bool Present(const std::optional<T>& v) {
  return v.has_value();
}

// Polls the back end's side for what the page should have written; the
// bound only matters when the page never writes it.
template <class F>
auto Eventually(F probe) -> decltype(probe()) {
  // Probes once to have a value of the right type, then about every 100 ms for up to 30 seconds.
  // The last value is returned even when the time runs out, so the caller still has to check it.
  auto got = probe();
  e2e::PollUntil(
      std::chrono::seconds(30),
      [&] {
        got = probe();
        return Present(got);
      },
      std::chrono::milliseconds(100));
  return got;
}

// Starts the page over and waits until the new page runs, so that nothing
// the test does next reaches the old one.
void Restart() {
  // A new page gets a new window object, so the mark is gone once it runs. Without the mark, the
  // old page's title bar would satisfy the wait below at once and the test would go on talking to
  // a page about to vanish.
  auto mark = Eval("window.composeTestOldPage = true; return true;");
  ASSERT_TRUE(mark) << mark.error().Message();
  StartPageOn(g_db, TheMailbox().group);
  ASSERT_EQ(WaitFor("return !window.composeTestOldPage && document.querySelector('.titlebar') ? true : null;"), true);
}

// Starts the page over, opens the conversation with this subject and
// presses one of the reader's answer buttons.
void AnswerFromReader(const std::string& subject, const std::string& button) {
  // The restart comes first so that the page lists a message the test has just inserted. The row
  // is found by part of its text: "Slides" finds "Re: Fwd: Slides". The first match is opened, so
  // tests sharing the database need subjects that do not contain one another.
  Restart();
  WaitFor("const r = [...document.querySelectorAll('.scroller .row')].find((x) => x.textContent.includes(" +
          Json(subject).dump() + ")); if (!r) return null; r.click(); return true;");
  ASSERT_EQ(WaitFor(Click(".reader .toolbar", button)), true);
}

// Gives each test a fresh page but not a fresh database: messages, drafts, accounts and queued
// sends of earlier tests are still there. A new test therefore needs ids and subjects of its own.
class ComposePageTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }
};

TEST_F(ComposePageTest, ReplyAllLeavesOutTheUsersOwnAddressesAndQueuesTheAnswer) {
  // Each address tests one rule. "me+news" is the user's address with a tag and "me.alias" is the
  // alias, so both must go. "ANN" is the sender in another case and must not appear twice. Bob
  // stands in both To and Cc and must be kept once. That leaves Ann in To, and Bob and Carl in Cc.
  PutMessage("ra1", "Team lunch", R"(["me+news@example.com", "Bob <bob@example.com>", "ANN@example.com"])",
             R"(["carl@example.com", "Me Alias <me.alias@example.com>", "bob@example.com"])");
  AnswerFromReader("Team lunch", "Reply all");

  Json fields = WaitFor(
      "const c = document.querySelector('.composer'); if (!c) return null;"
      "const chips = (label) => [...c.querySelectorAll(`[aria-label=\"${label} recipients\"] .chip`)]"
      "  .map((x) => x.getAttribute('title'));"
      "const subject = c.querySelector('input.subject').value;"
      "return { to: chips('To'), cc: chips('Cc'), subject };");
  ASSERT_TRUE(fields.is_object());
  // The chips' titles hold bare addresses; the names show up again in the envelope checked below.
  EXPECT_EQ(fields["to"], Json::array({"ann@example.com"}));
  EXPECT_EQ(fields["cc"], Json::array({"bob@example.com", "carl@example.com"}));
  EXPECT_EQ(fields["subject"], "Re: Team lunch");

  auto typed = TypeIntoEditor("Count me in");
  ASSERT_TRUE(typed) << typed.error().Message();
  ASSERT_EQ(WaitFor(Click(".composer .composer-actions", "Send")), true);
  EXPECT_EQ(WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  // The queue is read from the back end's side and the composer's closing from the page's, so the
  // operation is polled for and not expected at once.
  std::optional<Queued> q = Eventually([] { return QueuedSend("Re: Team lunch"); });
  ASSERT_TRUE(q) << "no send was queued";
  // Names are kept where the original had them: Ann's from the sender columns, Bob's from the To
  // entry. Carl was given without a name and stays a bare address. To comes before Cc.
  EXPECT_EQ(q->recipients,
            (std::vector<std::string>{"Ann <ann@example.com>", "Bob <bob@example.com>", "carl@example.com"}));
  // The search covers the whole raw message, so the user's other addresses may not turn up in the
  // headers or in the text either.
  EXPECT_EQ(q->raw.find("me+news@example.com"), std::string::npos) << q->raw;
  EXPECT_EQ(q->raw.find("me.alias@example.com"), std::string::npos) << q->raw;
  EXPECT_NE(q->raw.find("Count me in"), std::string::npos);
  EXPECT_NE(q->raw.find("In-Reply-To: <ra1@example.com>"), std::string::npos);
  // The answer's draft goes once it is sent.
  EXPECT_EQ(DraftColumn("id = 'reply:ra1:reply-all'", "id"), "");
}

TEST_F(ComposePageTest, AForwardStartsWithoutRecipientsAndGoesOutAsAForward) {
  // The subject already has both prefixes, so the forward must drop them and put one back: "Re:
  // Fwd: Slides" becomes "Fwd: Slides", not "Fwd: Re: Fwd: Slides".
  PutMessage("fw1", "Re: Fwd: Slides", R"(["me@example.com"])", "[]");
  AnswerFromReader("Slides", "Forward");
  Json fields = WaitFor(
      "const c = document.querySelector('.composer'); if (!c) return null;"
      "return { chips: c.querySelectorAll('.chip').length, subject: c.querySelector('input.subject').value,"
      "         note: c.querySelector('.forward-note')?.textContent ?? '' };");
  ASSERT_TRUE(fields.is_object());
  EXPECT_EQ(fields["chips"], 0);
  EXPECT_EQ(fields["subject"], "Fwd: Slides");
  EXPECT_NE(fields["note"].get<std::string>().find("forwarded message"), std::string::npos) << fields;
  // The helper sends one input event with the whole text, comma included, in place of separate key
  // presses.
  auto typed = Eval(std::string(kTypeHelpers) +
                    "type(composer.querySelector('.recipients input'), 'dan@example.com,');" + "return true;");
  ASSERT_TRUE(typed) << typed.error().Message();
  ASSERT_TRUE(TypeIntoEditor("For your files"));
  ASSERT_EQ(WaitFor(Click(".composer .composer-actions", "Send")), true);
  std::optional<Queued> q = Eventually([] { return QueuedSend("Fwd: Slides"); });
  ASSERT_TRUE(q) << "no send was queued";
  EXPECT_EQ(q->recipients, std::vector<std::string>{"dan@example.com"});
  EXPECT_NE(q->raw.find("For your files"), std::string::npos);
}

TEST_F(ComposePageTest, AClosedReplyKeepsItsDraftAndReopensWhereItWas) {
  PutMessage("rd1", "Budget", R"(["me@example.com"])", "[]");
  AnswerFromReader("Budget", "Reply");
  WaitFor("return document.querySelector('.composer .editor-text') ? true : null;");
  ASSERT_TRUE(TypeIntoEditor("Half a thought"));
  auto closed =
      Eval("document.querySelector('.composer [aria-label=\"Close and keep the draft\"]').click(); return true;");
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
  // Works because Click focused the toolbar's "Reply" button before pressing it, so there is a
  // place for the focus to return to.
  EXPECT_EQ(WaitFor("return document.activeElement?.textContent.trim() || null;"), "Reply")
      << "the keyboard goes back to where the composer was opened";
  // The draft's id is made of the answered message's id and the kind of answer, here "rd1" and
  // "reply". The body is read once without polling: the draft must be stored by the time the
  // composer has closed and the focus is back.
  EXPECT_NE(DraftColumn("id = 'reply:rd1:reply'", "body").find("Half a thought"), std::string::npos);

  ASSERT_EQ(WaitFor(Click(".reader .toolbar", "Reply")), true);
  // An editor that is shown but still empty counts as null, so the wait lasts until the draft's
  // text has been filled in.
  Json text = WaitFor("const ed = document.querySelector('.composer .editor-text'); return ed?.textContent || null;");
  EXPECT_NE(text.get<std::string>().find("Half a thought"), std::string::npos) << text;
  auto discard = Eval(Click(".composer .composer-actions", "Discard"));
  ASSERT_TRUE(discard) << discard.error().Message();
  // Eventually waits for something to be present, while this waits for a row to vanish, so the
  // probe turns it round: no id gives "gone", and an id still there gives "".
  EXPECT_EQ(Eventually([] { return DraftColumn("id = 'reply:rd1:reply'", "id").empty() ? std::string("gone") : ""; }),
            "gone");
}

// Text typed the moment the editor shows is kept: a busy machine can put a
// keystroke (or a dropped picture) between the editor's first frame and
// anything the page does after that frame.
TEST_F(ComposePageTest, TextTypedTheMomentTheEditorShowsIsKept) {
  // The whole sequence is one script, so no round trip to the test falls between the editor's
  // appearance and the typing. It looks for the editor after every zero-delay timer, up to 500
  // times, and types in the same turn it finds it. Three more frames, each followed by 20 ms, then
  // give later page work the time to overwrite the text. After the click it returns a string
  // whatever happens, so WaitFor does not press "New message" a second time.
  Json kept = WaitFor(
      "const b = [...document.querySelectorAll('.titlebar button')].find((x) => x.textContent.trim() === "
      "'New message'); if (!b) return null;"
      "b.click();"
      "let ed = null;"
      "for (let i = 0; i < 500 && !ed; i++) {"
      "  await new Promise((r) => setTimeout(r, 0));"
      "  ed = document.querySelector('.composer .editor-text');"
      "}"
      "if (!ed) return 'no editor';"
      "ed.focus(); document.execCommand('insertText', false, 'Typed at once');"
      "for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));"
      "return ed.textContent.includes('Typed at once') ? 'kept' : 'lost: ' + ed.innerHTML;");
  EXPECT_EQ(kept, "kept");
}

TEST_F(ComposePageTest, ANewMessageIsSavedAsTypedAndReopensAfterARestart) {
  WriteNewMessage("Zed <zed@example.com>, ", "Plans for Friday", "Shall we meet at noon?");

  // Saved after a pause in typing, without closing anything.
  const std::string where = "subject = 'Plans for Friday'";
  // An early save may hold just part of what was typed, so a body without "noon" counts as not yet
  // written.
  std::string body = Eventually([&] {
    std::string b = DraftColumn(where, "body");
    return b.find("noon") == std::string::npos ? std::string() : b;
  });
  EXPECT_NE(body.find("Shall we meet at noon?"), std::string::npos) << body;
  // The stored draft keeps the name along with the address, while the chip of the reopened
  // composer is compared by address alone.
  EXPECT_EQ(DraftColumn(where, "to_addrs"), R"(["Zed <zed@example.com>"])");
  EXPECT_EQ(DraftColumn(where, "mode"), "compose");
  EXPECT_EQ(DraftColumn(where, "account_id"), std::to_string(TheMailbox().account));
  // The page chose this id, so it is read from the row and used below to find the entry in the
  // drafts list.
  const std::string id = DraftColumn(where, "id");
  // rfind with position 0 tests for a prefix: it gives 0 if the id starts with "compose:" and npos
  // otherwise.
  EXPECT_EQ(id.rfind("compose:", 0), 0u) << id;

  // A fresh start of the page finds it in the drafts and opens it whole.
  Restart();
  ASSERT_EQ(WaitFor(Click(".titlebar", "Drafts")), true);
  ASSERT_EQ(WaitFor("const b = document.querySelector('.drafts [data-draft-id=\"" + id +
                    "\"] .draft-open'); if (!b) return null; b.click(); return true;"),
            true);
  // The composer can be there before its text is, so the script waits for the text and then reads
  // all fields in one go.
  Json back = WaitFor(
      "const c = document.querySelector('.composer'); if (!c) return null;"
      "const text = c.querySelector('.editor-text').textContent;"
      "if (!text) return null;"
      "return { id: c.dataset.draftId, subject: c.querySelector('input.subject').value, text,"
      "         to: [...c.querySelectorAll('.chip')].map((x) => x.getAttribute('title')) };");
  ASSERT_TRUE(back.is_object());
  // The same id shows that the stored draft itself was opened, and not a copy under a new one.
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["subject"], "Plans for Friday");
  EXPECT_EQ(back["to"], Json::array({"zed@example.com"}));
  EXPECT_NE(back["text"].get<std::string>().find("Shall we meet at noon?"), std::string::npos);
  auto discard = Eval(Click(".composer .composer-actions", "Discard"));
  ASSERT_TRUE(discard) << discard.error().Message();
}

// While a composer is open the back end holds background work (the body
// caching) back. A page that goes with a composer open, as on a reload or
// the reload after its web process ended, lets that go: the page after it
// has no composer open, and the caching goes on.
TEST_F(ComposePageTest, APageThatWentWithAComposerOpenHoldsNothingBack) {
  // Asks the pool that main also hands to the bound email service, so the page's holds are visible
  // here.
  auto held = [] { return g_pool->UserForegroundActive(Duration(0)); };
  // The starting point has to be clear: with a hold left from an earlier test, the "held" check
  // below would pass without this composer doing anything.
  ASSERT_TRUE(pagetest::Settles("nothing held before the composer opens", held, false));
  WriteNewMessage("zed@example.com", "Left open", "");
  ASSERT_TRUE(pagetest::Settles("background work held while the composer is open", held, true));
  Restart();
  EXPECT_TRUE(pagetest::Settles("background work let go by the page that went", held, false));

  // The new page's own composer holds it, and lets it go as it closes.
  WriteNewMessage("zed@example.com", "Opened again", "");
  EXPECT_TRUE(pagetest::Settles("held by the new page's composer", held, true));
  auto discard = Eval(Click(".composer .composer-actions", "Discard"));
  ASSERT_TRUE(discard) << discard.error().Message();
  EXPECT_TRUE(pagetest::Settles("let go as it closed", held, false));
}

TEST_F(ComposePageTest, APastedPictureAndADroppedFileGoOutWithTheMessageAndPasteIsCleaned) {
  // The drop event carries just a path, a name and a size, so the file must really exist on disk
  // for its bytes to reach the message.
  const std::string file = g_data_dir + "/notes.txt";
  // The picture's bytes are written with an explicit length of 43, because they contain zero bytes
  // and a plain string constructor would stop at the first one. The literal is also split before
  // the "D": that letter is a hex digit and would otherwise be read as part of the "\x02" escape.
  const std::string gif = g_data_dir + "/dot.gif";
  std::ofstream(file, std::ios::binary) << "attached bytes";
  // A 1x1 GIF.
  std::ofstream(gif, std::ios::binary) << std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00"
      "\x01\x00\x01\x00\x00\x02\x02"
      "D\x01\x00;",
      43);
  WriteNewMessage("zed@example.com,", "Picture and file", "");
  // One red pixel.
  const std::string png =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  // A paste event made by a script inserts nothing by itself, so whatever appears in the editor
  // was put there by the page's own handler. The handler runs inside dispatchEvent, and the HTML
  // is read right after it, so the cleaning may not be put off to a later turn.
  auto pasted =
      Eval(std::string(kTypeHelpers) +
           "const ed = composer.querySelector('.editor-text'); ed.focus();"
           "const dt = new DataTransfer();"
           "dt.setData('text/html', '<p>See <b onclick=\"x()\">this</b><script>alert(1)</script>"
           "<img src=\"" +
           png +
           "\" onerror=\"alert(2)\"><a href=\"javascript:alert(3)\">link</a></p>');"
           "ed.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));"
           "return ed.innerHTML;");
  ASSERT_TRUE(pasted) << pasted.error().Message();
  std::string html = pasted->get<std::string>();
  // The exact match shows that the tag is kept while its onclick attribute is gone.
  EXPECT_NE(html.find("<b>this</b>"), std::string::npos) << html;
  EXPECT_NE(html.find("<img src=\"data:image/png"), std::string::npos) << html;
  for (const char* bad : {"script", "onclick", "onerror", "javascript:"}) {
    EXPECT_EQ(html.find(bad), std::string::npos) << bad << " in " << html;
  }

  // The window reports files dropped on the composer with its drop target.
  Json target = WaitFor("return document.querySelector('.composer')?.dataset.fileDropTarget ?? null;");
  ASSERT_TRUE(target.is_string());
  // The target is the name the composer's own element gives in its data attribute, taken from the
  // page and not fixed here. The size is the length of "attached bytes", 14.
  Json dropped{{"files", Json::array({Json{{"path", file}, {"name", "notes.txt"}, {"size", 14}}})}, {"target", target}};
  pagetest::g_app->Emit("kestiva:files-dropped", dropped.dump());
  // The name must show in the list before the message is sent further down, so that the file is
  // part of it.
  EXPECT_EQ(WaitFor("const f = document.querySelector('.compose-files li .file'); return f ? f.textContent : null;"),
            "notes.txt");
  // A picture dropped on the text goes into the text.
  Json on_text{{"files", Json::array({Json{{"path", gif}, {"name", "dot.gif"}, {"size", 43}}})},
               {"target", WaitFor("return document.querySelector('.composer .editor-text').dataset.fileDropTarget;")}};
  // The same event as for the file above, but with the editor's drop target, which is what sends
  // the picture into the text and not into the file list.
  pagetest::g_app->Emit("kestiva:files-dropped", on_text.dump());
  EXPECT_EQ(
      WaitFor("return document.querySelector('.composer .editor-text img[src^=\"data:image/gif\"]') ? true : null;"),
      true);

  ASSERT_EQ(WaitFor(Click(".composer .composer-actions", "Send")), true);
  std::optional<Queued> q = Eventually([] { return QueuedSend("Picture and file"); });
  ASSERT_TRUE(q) << "no send was queued";
  EXPECT_EQ(q->recipients, std::vector<std::string>{"zed@example.com"});
  EXPECT_NE(q->raw.find("notes.txt"), std::string::npos);
  // The base64 form of the 14 bytes "attached bytes"; 14 leaves two bytes over after groups of
  // three, hence the single "=" at the end.
  EXPECT_NE(q->raw.find("YXR0YWNoZWQgYnl0ZXM="), std::string::npos) << "the file's bytes in base64";
  size_t first = q->raw.find("Content-ID: <ks-img-");
  EXPECT_NE(first, std::string::npos) << "the pictures as inline parts";
  // Searching from just past the first hit proves a second inline part: one is the pasted PNG, the
  // other the dropped GIF. Were the first search to fail, npos + 1 wraps to 0 and this one would
  // fail as well.
  EXPECT_NE(q->raw.find("Content-ID: <ks-img-", first + 1), std::string::npos) << "both pictures";
  EXPECT_NE(q->raw.find("image/gif"), std::string::npos);
  EXPECT_EQ(q->raw.find("data:image/"), std::string::npos) << "no data URL left in the HTML";
  // All three pasted snippets call alert with a different number, so this one text covers the
  // script element, the onerror attribute and the link.
  EXPECT_EQ(q->raw.find("alert("), std::string::npos);
}

// A file passed on with no words of the user's own goes out as it is.
TEST_F(ComposePageTest, ANewMessageWithOnlyAnAttachmentIsSent) {
  const std::string file = g_data_dir + "/scan.txt";
  std::ofstream(file, std::ios::binary) << "only the file";
  WriteNewMessage("zed@example.com,", "The scan", "");
  Json target = WaitFor("return document.querySelector('.composer')?.dataset.fileDropTarget ?? null;");
  ASSERT_TRUE(target.is_string());
  Json dropped{{"files", Json::array({Json{{"path", file}, {"name", "scan.txt"}, {"size", 13}}})}, {"target", target}};
  pagetest::g_app->Emit("kestiva:files-dropped", dropped.dump());
  // Fatal, and before Send is pressed: without the file in the list there would be nothing to test
  // in the message.
  ASSERT_EQ(WaitFor("const f = document.querySelector('.compose-files li .file'); return f ? f.textContent : null;"),
            "scan.txt");
  ASSERT_EQ(WaitFor(Click(".composer .composer-actions", "Send")), true);
  std::optional<Queued> q = Eventually([] { return QueuedSend("The scan"); });
  ASSERT_TRUE(q) << "no send was queued";
  EXPECT_EQ(q->recipients, std::vector<std::string>{"zed@example.com"});
  EXPECT_NE(q->raw.find("scan.txt"), std::string::npos);
  // The base64 form of the 13 bytes "only the file"; one byte is left over after groups of three,
  // hence the "==" at the end.
  EXPECT_NE(q->raw.find("b25seSB0aGUgZmlsZQ=="), std::string::npos) << "the file's bytes in base64";
  EXPECT_EQ(WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");
}

TEST_F(ComposePageTest, AScheduledMessageWaitsInDraftsWithItsTime) {
  WriteNewMessage("zed@example.com,", "Good morning", "Sent while you slept");
  ASSERT_EQ(WaitFor(Click(".composer .composer-actions", "Schedule")), true);
  // Matched by the beginning of its text, so that anything the button shows after "Tomorrow
  // morning" does not matter.
  ASSERT_EQ(WaitFor("const b = [...document.querySelectorAll('.composer .schedule button')]"
                    "  .find((x) => x.textContent.startsWith('Tomorrow morning'));"
                    "if (!b) return null; b.click(); return true;"),
            true);
  EXPECT_EQ(WaitFor("return document.querySelector('.composer') ? null : 'closed';"), "closed");

  const std::string where = "subject = 'Good morning'";
  // A draft saved without a time reads as "", so the poll goes on until the schedule itself is
  // stored.
  std::string send_at = Eventually([&] { return DraftColumn(where, "send_at"); });
  // Fatal, because back() below may not be called on an empty string.
  ASSERT_FALSE(send_at.empty());
  // The "Z" marks the stored time as UTC.
  EXPECT_EQ(send_at.back(), 'Z') << send_at;
  EXPECT_NE(DraftColumn(where, "body").find("Sent while you slept"), std::string::npos);
  // Read once and not polled: the draft with its time is already stored here, so a send queued
  // together with it would show.
  EXPECT_FALSE(QueuedSend("Good morning")) << "nothing is sent before its time";

  ASSERT_EQ(WaitFor(Click(".titlebar", "Drafts")), true);
  // An entry without the scheduled label gives "" and not null, so the test fails on the check
  // below with what it found and does not wait for a label.
  Json listed = WaitFor(
      "const li = [...document.querySelectorAll('.drafts li')].find((x) => x.textContent.includes('Good morning'));"
      "return li ? li.querySelector('.scheduled')?.textContent ?? '' : null;");
  EXPECT_NE(listed.get<std::string>().find("Scheduled for"), std::string::npos) << listed;
}

TEST_F(ComposePageTest, ChangingTheSenderSwapsTheSignature) {
  // Made once and kept for the rest of the run, so tests that follow see two accounts in this
  // group, each with a signature.
  static const int64_t second = [] {
    db::NewAccount a;
    a.GroupID = TheMailbox().group;
    a.Email = "work@example.com";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    a.SetupCompleted = true;
    auto acc = db::CreateAccount(*g_db, a);
    EXPECT_OK(acc);
    db::AccountSignature sig;
    sig.AccountID = acc ? acc->ID : 0;
    sig.Text = "Best, Work";
    sig.HTML = "Best, Work";
    EXPECT_OK(db::UpsertAccountSignature(*g_db, sig));
    db::AccountSignature first;
    first.AccountID = TheMailbox().account;
    first.Text = first.HTML = "Cheers, Me";
    EXPECT_OK(db::UpsertAccountSignature(*g_db, first));
    return sig.AccountID;
  }();
  // SetUp started its page before the second account and the signatures were there, so the page is
  // started over to load them.
  Restart();
  WriteNewMessage("zed@example.com,", "Which hat", "Hello");
  Json before = WaitFor(
      "const s = document.querySelector('.composer .editor-text [data-signature]');"
      "return s ? s.textContent : null;");
  EXPECT_NE(before.get<std::string>().find("Cheers, Me"), std::string::npos) << before;
  // The options' values are account ids in decimal. Setting a select's value from a script fires
  // no event, so the change event is sent by hand.
  auto changed =
      Eval("const s = document.querySelector('.composer .from select'); s.value = '" + std::to_string(second) +
           "'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;");
  ASSERT_TRUE(changed) << changed.error().Message();
  // Waits for the new signature first; after that the old one must be gone and the typed "Hello"
  // still there, which shows that the swap replaces the signature and not the text around it.
  Json after = WaitFor(
      "const ed = document.querySelector('.composer .editor-text');"
      "return ed.textContent.includes('Best, Work') ? ed.textContent : null;");
  EXPECT_EQ(after.get<std::string>().find("Cheers, Me"), std::string::npos) << after;
  EXPECT_NE(after.get<std::string>().find("Hello"), std::string::npos) << after;
  auto discard = Eval(Click(".composer .composer-actions", "Discard"));
  ASSERT_TRUE(discard) << discard.error().Message();
}

// The address suggestions open in full over the composer (not cut by its
// scrolling body nor by the window's edge), wide enough to read, and go
// when the field is left by Tab or by a click into Subject.
TEST_F(ComposePageTest, AddressSuggestionsShowWholeAndCloseWhenTheFieldIsLeft) {
  // A group of its own: its contacts are read fresh from these messages.
  static const std::pair<int64_t, int64_t> club = [] {
    db::NewAccountGroup g;
    g.Name = "Club";
    auto grp = db::CreateAccountGroup(*g_db, g);
    EXPECT_OK(grp);
    db::NewAccount a;
    a.GroupID = grp ? grp->ID : 0;
    a.Email = "club.me@example.com";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    a.SetupCompleted = true;
    auto acc = db::CreateAccount(*g_db, a);
    EXPECT_OK(acc);
    auto inbox = g_db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                            {acc ? acc->ID : 0});
    EXPECT_OK(inbox);
    // Eight senders whose names and addresses all begin with "rowena", so that typing it brings up
    // eight suggestions. Their length is what puts the list's width and edges to the test.
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_OK(g_db->Exec(
          "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
          "preview, timestamp, effective_ts, thread_id, split_inbox_id, is_read, to_addrs, cc_addrs) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, 'Rowing', 'Hello', '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', ?, "
          "'imbox', 1, '[\"club.me@example.com\"]', '[]')",
          {"club-" + n, acc ? acc->ID : 0, inbox ? inbox->last_insert_id : 0, 500 + i, "<club-" + n + "@example.com>",
           "Rowena Quartermaine-Fitzwilliam of the Riverside Rowing Club " + n,
           "rowena.quartermaine-fitzwilliam." + n + "@riverside-rowing-club.example.org", "t-club-" + n}));
    }
    return std::pair<int64_t, int64_t>{grp ? grp->ID : 0, acc ? acc->ID : 0};
  }();
  Restart();
  // After this the script waits until the club's account is among the options: giving a select a
  // value that it does not offer leaves nothing selected.
  ASSERT_EQ(WaitFor(Click(".titlebar", "New message")), true);
  // Written from the club's account, so its contacts are suggested.
  ASSERT_EQ(WaitFor("const s = document.querySelector('.composer .from select');"
                    "if (!s || ![...s.options].some((o) => o.value === '" + std::to_string(club.second) + "')) return null;"
                    "s.value = '" + std::to_string(club.second) + "';"
                    "s.dispatchEvent(new Event('change', { bubbles: true })); return true;"),
            true);
  // Kept as a string because the list is opened twice, once for leaving by Tab and once for
  // leaving by a click.
  const std::string open_list = std::string(kTypeHelpers) +
                                "const i = composer.querySelector('.recipients input'); i.focus(); type(i, 'rowena');"
                                "return true;";
  ASSERT_EQ(WaitFor("return document.querySelector('.composer .recipients input') ? true : null;"), true);
  ASSERT_TRUE(Eval(open_list));
  // Measured only when all eight entries are there, since a list still filling up would give a
  // smaller box. The four probes lie 3 pixels inside the middle of each edge; elementFromPoint
  // returns what is on top there, so a part that is cut off or covered gives an element outside
  // the list.
  Json shown = WaitFor(R"JS(
    const l = document.querySelector('.composer .suggestions');
    const items = l ? [...l.querySelectorAll('li')] : [];
    if (items.length < 8) return null;
    const r = l.getBoundingClientRect();
    // The list is the topmost thing at each of its edges: nothing around it
    // cuts it (taller than its room, it scrolls inside itself).
    const at = (x, y) => l.contains(document.elementFromPoint(x, y));
    const mid = r.left + r.width / 2;
    return { inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
             whole: at(mid, r.top + 3) && at(mid, r.bottom - 3) && at(r.left + 3, r.top + r.height / 2) &&
                    at(r.right - 3, r.top + r.height / 2),
             width: Math.round(r.width) };)JS");
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["inWindow"], true) << shown;
  EXPECT_EQ(shown["whole"], true) << shown;
  EXPECT_GE(shown["width"].get<int>(), 280) << shown;
  pagetest::Snapshot("composer-address-suggestions");

  // Tab takes the highlighted suggestion and leaves the field: the list
  // goes at once.
  ASSERT_TRUE(Eval("const i = document.querySelector('.composer .recipients input');"
                   "i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));"
                   "document.querySelector('.composer input.subject').focus(); return true;"));
  // A scripted Tab key does not move the focus, so the script above focuses Subject itself after
  // sending the key.
  EXPECT_EQ(WaitFor("return document.querySelector('.composer .suggestions') ? null : true;"), true);
  // Open again, then a click into Subject.
  ASSERT_TRUE(Eval(open_list));
  // The list must be seen open again first, or the check that it closes would pass without testing
  // anything.
  ASSERT_EQ(WaitFor("return document.querySelectorAll('.composer .suggestions li').length > 0 ? true : null;"), true);
  // As with Tab, a scripted mousedown leaves the focus where it is, so the focus is moved by hand
  // after it.
  ASSERT_TRUE(Eval("const s = document.querySelector('.composer input.subject');"
                   "s.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); s.focus(); return true;"));
  EXPECT_EQ(WaitFor("return document.querySelector('.composer .suggestions') ? null : true;"), true);
  auto discard = Eval(Click(".composer .composer-actions", "Discard"));
  ASSERT_TRUE(discard) << discard.error().Message();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A writable array and not a pointer to a literal, because mkdtemp writes the chosen name over
  // the X characters in place.
  char dir[] = "/tmp/kestiva-compose-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // Set before RunPageTests, since the bind hook and the tests build their paths from it.
  kestiva::g_data_dir = dir;
  kestiva::pagetest::PageExtras extras;
  // Builds the services over the database the page is given and hands them to the page's bindings.
  // The globals keep them alive, and through them the tests see the same state as the page.
  extras.bind = [](kestiva::desktop::BoundServices& bound, const std::shared_ptr<kestiva::db::Database>& initial) {
    using namespace kestiva;
    g_db = initial;
    services::operations::ServiceOptions ops;
    ops.DB = initial;
    // The directory QueuedSend reads from; the two must stay the same or no queued message would
    // be found.
    ops.Files = services::operations::Outbox::InDir(g_data_dir);
    g_ops = std::make_shared<services::operations::OperationsService>(std::move(ops));
    services::send::Options so;
    so.db = initial;
    so.ops = g_ops;
    so.inline_image_dir = g_data_dir + "/outbox-inline";
    // Made before the SendService that is told to use it, and then opened to the owner alone.
    std::filesystem::create_directory(so.inline_image_dir);
    std::filesystem::permissions(so.inline_image_dir, std::filesystem::perms::owner_all);
    g_send = std::make_unique<services::send::SendService>(std::move(so));
    g_drafts = std::make_unique<services::send::DraftService>(initial, g_send.get());
    // The bindings get raw pointers while ownership stays with the globals, so the services must
    // live as long as the page may call them.
    bound.send = g_send.get();
    bound.drafts = g_drafts.get();
    g_pool = services::sync::ConnPool::NewConnPool(initial);
    bound.email->Pool = g_pool;
  };
  // Closes the pool first, then drops the services in the reverse of the order they were made: the
  // drafts point to the sender, and the sender holds the operations service. The pool is checked
  // because it stays null if the bind hook has not run.
  extras.shutdown = [] {
    if (kestiva::g_pool) kestiva::g_pool->Close();
    kestiva::g_drafts.reset();
    kestiva::g_send.reset();
    kestiva::g_ops.reset();
  };
  int rc = kestiva::pagetest::RunPageTests("frontend_compose_test", std::move(extras));
  std::error_code ec;
  // The error_code form does not throw, so a directory that cannot be removed leaves the tests'
  // result as it is.
  std::filesystem::remove_all(dir, ec);
  return rc;
}
