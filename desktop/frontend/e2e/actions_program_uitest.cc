// Every action on a conversation acts on the conversation the user sees:
// the built `kestiva` on a private Xvfb server and session bus, against a
// throwaway Dovecot and SMTP server on loopback and a fake model service for
// the palette. One table of rows: each action (archive, trash, spam,
// important on and off, unread and read again, snooze, move to a folder,
// mute, block the sender, done, set aside) by each way the window offers it
// (its key, the reader's button, the reader's menu, the palette), run for
// each way a conversation is opened (the list, search results, a bundle,
// the sender panel, Needs you and a notification: one test case each). Each
// row has mail of its own: a conversation of two messages from a sender of
// its own, and an older conversation from the same sender. Before the
// conversation opens, another conversation is opened from the list and
// stays selected there behind what the user opens next. The row waits for
// the change on the mail server, on both messages of the conversation, and
// then, with nothing of the window's changes still queued, finds the
// conversation behind and the sender's other conversation as they were
// (a block moves the sender's other mail as well).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/account_servers.h"
#include "desktop/frontend/e2e/program_db.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "testing/dovecot.h"
#include "testing/fake_model/fake_model.h"
#include "testing/process.h"

namespace kestiva {
namespace {

using std::chrono::seconds;

constexpr char kUser[] = "nell@kestiva.test";
constexpr char kPassword[] = "pw-4Tq8-kept-secret";
constexpr char kBehindSubject[] = "Behind the lines";
constexpr char kBehindID[] = "behind@people.test";
constexpr char kFolder[] = "Projects";
constexpr auto kWait = seconds(60);

std::string g_root;
std::string g_door;

enum class Way { kList, kSearch, kBundle, kSenderPanel, kNeedsYou, kNotification };
enum class Act { kArchive, kTrash, kSpam, kImportant, kImportantOff, kRead, kSnooze, kMove, kMute, kBlock, kDone, kSetAside };
enum class By { kKey, kButton, kMenu, kPalette };

struct Row {
  Act act;
  By by;
};

// Every action the window offers on a conversation, by every way it offers
// it there.
const Row kRows[] = {
    {Act::kArchive, By::kKey},   {Act::kArchive, By::kButton},   {Act::kArchive, By::kMenu},   {Act::kArchive, By::kPalette},
    {Act::kTrash, By::kKey},     {Act::kTrash, By::kButton},     {Act::kTrash, By::kMenu},     {Act::kTrash, By::kPalette},
    {Act::kSpam, By::kKey},      {Act::kSpam, By::kButton},      {Act::kSpam, By::kMenu},      {Act::kSpam, By::kPalette},
    {Act::kImportant, By::kKey}, {Act::kImportant, By::kButton}, {Act::kImportant, By::kMenu}, {Act::kImportant, By::kPalette},
    {Act::kImportantOff, By::kKey},
    {Act::kRead, By::kKey},      {Act::kRead, By::kButton},      {Act::kRead, By::kMenu},      {Act::kRead, By::kPalette},
    {Act::kSnooze, By::kKey},    {Act::kSnooze, By::kButton},    {Act::kSnooze, By::kMenu},    {Act::kSnooze, By::kPalette},
    {Act::kMove, By::kKey},      {Act::kMove, By::kButton},      {Act::kMove, By::kMenu},
    {Act::kMute, By::kKey},      {Act::kMute, By::kMenu},
    {Act::kBlock, By::kMenu},    {Act::kBlock, By::kPalette},
    {Act::kDone, By::kMenu},     {Act::kDone, By::kPalette},
    {Act::kSetAside, By::kMenu},
};

const char* WayName(Way w) {
  switch (w) {
    case Way::kList: return "the list";
    case Way::kSearch: return "search results";
    case Way::kBundle: return "a bundle";
    case Way::kSenderPanel: return "the sender panel";
    case Way::kNeedsYou: return "Needs you";
    case Way::kNotification: return "a notification";
  }
  return "?";
}
char WayLetter(Way w) { return "lsbpan"[static_cast<int>(w)]; }

const char* ActName(Act a) {
  switch (a) {
    case Act::kArchive: return "archive";
    case Act::kTrash: return "trash";
    case Act::kSpam: return "spam";
    case Act::kImportant: return "important on, then off";
    case Act::kImportantOff: return "important off";
    case Act::kRead: return "unread, then read";
    case Act::kSnooze: return "snooze";
    case Act::kMove: return "move to a folder";
    case Act::kMute: return "mute";
    case Act::kBlock: return "block the sender";
    case Act::kDone: return "done";
    case Act::kSetAside: return "set aside";
  }
  return "?";
}
const char* ByName(By b) {
  switch (b) {
    case By::kKey: return "key";
    case By::kButton: return "reader button";
    case By::kMenu: return "reader menu";
    case By::kPalette: return "palette";
  }
  return "?";
}

// A message as the mail server holds it.
struct Held {
  std::string mailbox = "INBOX";
  bool seen = false;
  bool flagged = false;
  std::string Text() const { return mailbox + (seen ? " seen" : "") + (flagged ? " flagged" : ""); }
};

// One step of a row, and what it leaves on the mail server.
struct Step {
  // The key (and what its picker then needs), the reader's button, the
  // reader's menu entry (its data-action) and the palette's command id;
  // empty where the window offers no such way.
  const char* key;
  const char* button;
  const char* menu;
  const char* palette;
  // Moves the conversation to this mailbox (empty: stays), or sets these
  // marks.
  const char* mailbox;
  int seen;     // -1: unchanged
  int flagged;  // -1: unchanged
  // A picker that follows the key, button or menu entry.
  enum Picker { kNone, kSnoozeChoice, kMoveChoice, kBlockConfirm } picker;
  // The palette asks before it runs this.
  bool palette_confirms;
};

const Step kArchive{"e", "Archive", "archive", "archive", "Archive", -1, -1, Step::kNone, false};
const Step kTrash{"#", "Trash", "trash", "trash", "Trash", -1, -1, Step::kNone, true};
const Step kSpam{"!", "Spam", "spam", "spam", "Junk", -1, -1, Step::kNone, true};
const Step kFlagOn{"s", "Important", "important", "flag", "", -1, 1, Step::kNone, false};
const Step kFlagOff{"s", "Important", "unimportant", "", "", -1, 0, Step::kNone, false};
const Step kUnread{"U", "Mark unread", "unread", "mark-unread", "", 0, -1, Step::kNone, false};
const Step kReadAgain{"U", "Mark read", "read", "mark-read", "", 1, -1, Step::kNone, false};
const Step kSnooze{"b", "Snooze\xE2\x80\xA6", "snooze", "snooze", "Kestiva/Snoozed", -1, -1, Step::kSnoozeChoice, false};
const Step kMove{"v", "Move\xE2\x80\xA6", "move", "", kFolder, -1, -1, Step::kMoveChoice, false};
const Step kMute{"m", "", "mute", "", "Archive", -1, -1, Step::kNone, false};
const Step kBlock{"", "", "block", "block-sender", "Kestiva/Blocked", -1, -1, Step::kBlockConfirm, true};
// Done and Set aside are the window's own marks: nothing changes on the
// server, the row checks the program's store.
const Step kDone{"", "", "done", "done", "", -1, -1, Step::kNone, false};
const Step kSetAside{"", "", "setaside", "", "", -1, -1, Step::kNone, false};

std::vector<const Step*> StepsOf(const Row& r) {
  switch (r.act) {
    case Act::kArchive: return {&kArchive};
    case Act::kTrash: return {&kTrash};
    case Act::kSpam: return {&kSpam};
    // The palette offers "Mark important" only.
    case Act::kImportant: return r.by == By::kPalette ? std::vector<const Step*>{&kFlagOn} : std::vector<const Step*>{&kFlagOn, &kFlagOff};
    case Act::kImportantOff: return {&kFlagOff};
    case Act::kRead: return {&kUnread, &kReadAgain};
    case Act::kSnooze: return {&kSnooze};
    case Act::kMove: return {&kMove};
    case Act::kMute: return {&kMute};
    case Act::kBlock: return {&kBlock};
    case Act::kDone: return {&kDone};
    case Act::kSetAside: return {&kSetAside};
  }
  return {};
}

std::string DateIn(int seconds_from_now) {
  const time_t at = time(nullptr) + seconds_from_now;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

std::string Mail(const std::string& from, const std::string& subject, const std::string& id, int at,
                 const std::string& text, const std::string& replying_to = "") {
  std::string m = "From: " + from + "\r\nTo: Nell <" + kUser + ">\r\nSubject: " + subject + "\r\nDate: " + DateIn(at) +
                  "\r\nMessage-ID: <" + id + ">\r\n";
  if (!replying_to.empty()) m += "In-Reply-To: <" + replying_to + ">\r\nReferences: <" + replying_to + ">\r\n";
  return m + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
}

// The JS that scrolls the list from its top, as a user does, until
// `found(row)` answers something for a painted row (answered then), or to
// its end (null then).
std::string ScrollList(const std::string& found) {
  return "const sc = document.querySelector('section.list:not(.search-results) .scroller'); if (!sc) return null;"
         "const found = " + found + ";"
         "const look = () => { for (const r of sc.querySelectorAll('.row')) { const v = found(r); if (v !== null) return v; }"
         "  return null; };"
         "let v = null;"
         "for (let top = 0; v === null && top <= sc.scrollHeight; top += Math.max(200, sc.clientHeight / 2)) {"
         "  sc.scrollTop = top; sc.dispatchEvent(new Event('scroll')); v = look(); }"
         "return v;";
}
std::string HasToken(const std::string& token) {
  return "(r.querySelector('.subject')?.textContent ?? '').includes(" + Json(token).dump() + ")";
}
// Clicks the list's row whose subject has `token`; null while there is none.
std::string ClickListRow(const std::string& token) {
  return ScrollList("(r) => " + HasToken(token) + " ? (r.click(), true) : null");
}

class ActionsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(servers_.Start(kUser, kPassword));
    ASSERT_TRUE(servers_.dovecot->Doveadm({"mailbox", "create", "-u", kUser, "-s", kFolder}));
    ASSERT_FALSE(servers_.dovecot->Append(
        kUser, "INBOX",
        Mail("Bea Hind <bea@kestiva.test>", kBehindSubject, kBehindID, -60, "Nothing happens to this one.")));
    auto model = testing::FakeModelServer::Start();
    ASSERT_TRUE(model) << model.error().Message();
    model_ = std::move(*model);
    servers_.UseFor(g_root, DataDir());
    setenv("KESTIVA_NO_RELAY", "1", 1);
    auto started = e2e::StartProgram(KESTIVA_PROGRAM, g_door, g_root + "/program.err");
    ASSERT_TRUE(started) << started.error().Message() << "\n" << Logs();
    program_ = std::move(*started);
    driver_ = std::make_unique<e2e::ProgramDriver>([this] { return Logs(); });
    driver_->Attach(program_.client.get());
    driver_->SignInIfAsked(servers_.Form(kUser, kPassword));
    ASSERT_EQ(driver_->WaitFor(
                  "return [...document.querySelectorAll('.list .scroller .row .subject')].some((s) => s.textContent === " +
                      Json(kBehindSubject).dump() + ") ? true : null;",
                  seconds(120)),
              true)
        << "the conversation behind never showed in the list";
    group_ = Query("SELECT group_id FROM accounts LIMIT 1");
    account_ = Query("SELECT id FROM accounts LIMIT 1");
    ASSERT_GT(group_, 0);
    // The palette's model: one answer per request the rows make.
    Json saved = Call("AIService.SaveAIConfig", Json::array({"", "Fake", "ollama", model_->BaseURL(), "m", ""}));
    ASSERT_TRUE(saved.is_string()) << saved.dump();
    Call("AIService.AssignGroup", Json::array({group_, saved}));
  }

  void TearDown() override {
    if (driver_) driver_->Attach(nullptr);
    e2e::StopProgram(program_);
    model_.reset();
    servers_.Stop();
  }

  static std::string DataDir() { return g_root + "/kestiva"; }
  std::string DB() const { return DataDir() + "/kestiva.db"; }
  std::string Logs() const { return e2e::ProgramLogs(g_root + "/program.err", DataDir()); }
  int64_t Query(const std::string& sql) const { return e2e::QueryProgramNumber(DB(), sql); }
  std::string QueryText(const std::string& sql) const { return e2e::QueryOne(DB(), sql); }
  std::string EmailID(const std::string& mid) const {
    return QueryText("SELECT id FROM emails WHERE message_id = " + e2e::SqlQuoted(mid) + " AND is_deleted = 0 LIMIT 1");
  }

  // A probe run once: its answer is not null.
  bool Shows(const std::string& probe) const {
    auto got = driver_->Eval(probe);
    return got && !got->is_null() && *got != false;
  }
  // The page's call of a bound method.
  Json Call(const std::string& method, const Json& args) const {
    auto r = driver_->Eval("return await kestiva.callByName(" + Json("services." + method).dump() + ", " + args.dump() +
                           ");");
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Message());
    return r ? *r : Json();
  }

  // How the mail server holds a message: "<mailbox>[ seen][ flagged]" per
  // copy, sorted; copies marked for expunging are gone.
  std::string OnServer(const std::string& mid) const {
    auto held = servers_.dovecot->CopiesOf(kUser, "<" + mid + ">");
    if (!held) return "?";
    std::vector<std::string> copies;
    for (const auto& c : *held) copies.push_back(Held{c.mailbox, c.seen, c.flagged}.Text());
    std::sort(copies.begin(), copies.end());
    std::string joined;
    for (const auto& c : copies) joined += (joined.empty() ? "" : ",") + c;
    return joined;
  }
  // The window's own marks of a message: "done", "aside".
  std::string Marks(const std::string& mid) const {
    const std::string id = e2e::SqlQuoted(EmailID(mid));
    std::string out;
    if (Query("SELECT COUNT(*) FROM email_marks_done WHERE email_id = " + id) > 0) out += "done";
    if (Query("SELECT COUNT(*) FROM email_set_aside WHERE email_id = " + id) > 0) out += out.empty() ? "aside" : " aside";
    return out;
  }
  // The program's log lines that name one of the messages (the last few).
  std::string LogAbout(const std::vector<std::string>& mids) const {
    std::vector<std::string> ids;
    for (const auto& mid : mids) {
      if (std::string id = EmailID(mid); !id.empty()) ids.push_back(id);
    }
    std::vector<std::string> files = {g_root + "/program.err"};
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(DataDir() + "/logs", ec)) files.push_back(f.path().string());
    std::vector<std::string> hits;
    for (const auto& f : files) {
      std::istringstream in(e2e::ReadWholeFile(f));
      for (std::string line; std::getline(in, line);) {
        if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return line.find(id) != std::string::npos; })) {
          hits.push_back(line);
        }
      }
    }
    std::string out;
    for (size_t i = hits.size() > 20 ? hits.size() - 20 : 0; i < hits.size(); ++i) out += "\n  " + hits[i];
    return out;
  }
  std::string Queued() const {
    return QueryText("SELECT group_concat(kind || ':' || state || ':' || last_error, ', ') FROM operations WHERE state IN "
                     "('pending', 'inflight', 'failed')");
  }
  std::string Notices() const {
    auto shown = driver_->Eval("return document.querySelector('.notices')?.innerText ?? '';");
    return shown && shown->is_string() ? shown->get<std::string>() : "";
  }

  // Clicks the button whose text is `text` inside scope once it is there.
  void Button(const std::string& scope, const std::string& text) { driver_->ClickButton(scope, text); }
  void Await(const std::string& what, const std::string& probe) {
    ASSERT_EQ(driver_->WaitFor(probe, kWait), true) << what;
  }

  // ---- One row.

  struct Mailset {
    std::string token, other_token;
    std::string first, reply, other;  // Message-IDs: the conversation, the older one
    std::string sender;
  };

  Mailset MailFor(Way way, int row) const {
    char n[8];
    std::snprintf(n, sizeof n, "%c%02d", WayLetter(way), row);
    Mailset m;
    m.token = std::string("amber") + n;
    m.other_token = std::string("olive") + n;
    m.first = m.token + "-1@people.test";
    m.reply = m.token + "-2@people.test";
    m.other = m.other_token + "@people.test";
    m.sender = std::string("rowan") + n + "@kestiva.test";
    return m;
  }

  // The program's own copy of the conversation's marks and every change of
  // it sent to the server, for the failure messages.
  std::string Local(const Mailset& m) const {
    const std::string ids = e2e::SqlQuoted(m.first) + ", " + e2e::SqlQuoted(m.reply);
    return QueryText("SELECT group_concat(x, ' | ') FROM (SELECT 'read ' || is_read || ' important ' || is_important AS x "
                     "FROM emails WHERE is_deleted = 0 AND message_id IN (" + ids + ") ORDER BY message_id)") +
           "; changes [" +
           QueryText("SELECT group_concat(kind || ' ' || payload || ' ' || state, ', ') FROM (SELECT * FROM operations "
                     "WHERE rfc_message_id IN (" + ids + ") ORDER BY created_at, rowid)") +
           "]";
  }
  // The row's mail on the server and in the program's store.
  void Deliver(const Mailset& m, bool flagged, int row) {
    const std::string from = "Rowan " + m.token.substr(5) + " <" + m.sender + ">";
    // Older than the conversation behind, newer than every earlier row's.
    const int at = -7200 + 60 * row;
    ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX",
                                          Mail(from, "Minutes " + m.other_token, m.other, at - 40, "Minutes of the call.")));
    const std::string first = Mail(from, "Plan " + m.token, m.first, at - 20, "Here is the plan.");
    const std::string reply = Mail(from, "Re: Plan " + m.token, m.reply, at, "Can you confirm the plan by Friday?", m.first);
    if (flagged) {
      // Flagged as they arrive: a flag set after the program fetched them
      // would reach it at the server's next report, not in its own order.
      const auto now = std::chrono::system_clock::now();
      ASSERT_FALSE(servers_.dovecot->DeliverReceived(kUser, {{first, now}, {reply, now}}, "F"));
    } else {
      ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", first));
      ASSERT_FALSE(servers_.dovecot->Append(kUser, "INBOX", reply));
    }
    const std::string stored = "SELECT COUNT(DISTINCT thread_id) || ':' || COUNT(*) || ':' || SUM(is_important) FROM "
                               "emails WHERE is_deleted = 0 AND message_id IN (" +
                               e2e::SqlQuoted(m.first) + ", " + e2e::SqlQuoted(m.reply) + ", " + e2e::SqlQuoted(m.other) +
                               ")";
    ASSERT_TRUE(e2e::WaitUntil(
        "the row's mail stored as two conversations (conversations:messages:important)", kWait,
        [&] { return QueryText(stored) == std::string("2:3:") + (flagged ? "2" : "0"); },
        [&] { return QueryText(stored) + "\n" + Logs(); }));
  }

  // Opens a place of the sidebar: nothing open, no search.
  void Place(const std::string& name) {
    driver_->Do("const b = [...document.querySelectorAll('button.place')].find((x) => "
                "x.querySelector('.name')?.textContent === " + Json(name).dump() + "); if (!b) throw new Error('no place "
                "' + " + Json(name).dump() + "); b.click()");
  }
  // The window as a row starts: the main tab.
  void Home() { Place("Imbox"); }

  void OpenFromList(const std::string& token) {
    ASSERT_EQ(driver_->WaitFor(ClickListRow(token), kWait), true) << "no row of " << token << " in the list";
  }
  void AwaitReader(const std::string& token, int messages) {
    Await("the reader showing " + token,
          "const h = document.querySelector('.reader .title-row h2'); return h && h.textContent.includes(" +
              Json(token).dump() + ") && document.querySelectorAll('.reader article.message').length === " +
              std::to_string(messages) + " ? true : null;");
  }

  // Opens the row's conversation by `way`, with another conversation
  // selected in the list behind it where the way leaves the list there. An
  // important conversation is listed in the VIP tab.
  void Open(Way way, const Mailset& m, bool important) {
    Home();
    if (way == Way::kSenderPanel) {
      // The sender's older conversation, then its sender's panel.
      ASSERT_NO_FATAL_FAILURE(OpenFromList(m.other_token));
      ASSERT_NO_FATAL_FAILURE(AwaitReader(m.other_token, 1));
      Button(".reader article.message", "Rowan " + m.token.substr(5));
      Await("the panel's recent conversations", "return [...document.querySelectorAll('.sender-recent button')].some((b) => "
                                                "b.textContent.includes(" + Json(m.token).dump() + ")) ? true : null;");
      driver_->Do("[...document.querySelectorAll('.sender-recent button')].find((b) => b.textContent.includes(" +
                  Json(m.token).dump() + ")).click()");
      ASSERT_NO_FATAL_FAILURE(AwaitReader(m.token, 2));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(OpenFromList(kBehindSubject));
    ASSERT_NO_FATAL_FAILURE(AwaitReader(kBehindSubject, 1));
    if (important && (way == Way::kList || way == Way::kBundle)) Place("VIP");
    switch (way) {
      case Way::kList:
        ASSERT_NO_FATAL_FAILURE(OpenFromList(m.token));
        break;
      case Way::kBundle:
        // The sender's two conversations are one row.
        Await("the bundle row",
              "const shown = (t) => (() => { " + ScrollList("(r) => (r.querySelector('.subject')?.textContent ?? '').includes(t) "
                                                            "? true : null") +
                  " })(); return shown(" + Json(m.token).dump() + ") && !shown(" + Json(m.other_token).dump() +
                  ") ? true : null;");
        ASSERT_NO_FATAL_FAILURE(OpenFromList(m.token));
        break;
      case Way::kSearch:
        driver_->Type("input[type=search]", m.token);
        driver_->Press("Enter");
        Await("the hit", "const b = [...document.querySelectorAll('.search-results .results button.row')].find((x) => "
                         "x.textContent.includes(" + Json(m.token).dump() + ")); if (!b) return null; b.focus(); b.click(); "
                         "return true;");
        break;
      case Way::kNeedsYou:
        driver_->Click(".needs-you-entry");
        Await("the ask", "const b = [...document.querySelectorAll('.needs-you .ask .ask-subject')].find((x) => "
                         "x.textContent.includes(" + Json(m.token).dump() + ")); if (!b) return null; b.click(); "
                         "return true;");
        break;
      case Way::kNotification: {
        // As the desktop's notification server does when the notice is
        // clicked: the application's action, over the session bus.
        const std::string id = EmailID(m.reply);
        ASSERT_FALSE(id.empty());
        auto p = testing::Process::Start(
            {"/usr/bin/gdbus", "call", "--session", "--dest", "app.kestiva.Kestiva", "--object-path",
             "/app/kestiva/Kestiva", "--method", "org.gtk.Actions.Activate", "kestiva-notification",
             "[<('" + id + "', '')>]", "{}"},
            testing::ProcessIO{false, false, ""});
        ASSERT_TRUE(p) << p.error().Message();
        ASSERT_TRUE((*p)->Wait(seconds(30))) << "gdbus did not end";
        ASSERT_EQ((*p)->Stop(), 0) << "the notification's action was not activated";
        break;
      }
      case Way::kSenderPanel:
        break;
    }
    ASSERT_NO_FATAL_FAILURE(AwaitReader(m.token, 2));
  }

  void Trigger(const Step& s, By by, const std::string& palette_key) {
    switch (by) {
      case By::kKey:
        driver_->Press(s.key);
        break;
      case By::kButton:
        Button(".reader .toolbar", s.button);
        break;
      case By::kMenu:
        Button(".reader .toolbar", "More\xE2\x80\xA6");
        Await(std::string("the menu's ") + s.menu,
              "const b = document.querySelector('.context-menu [data-action=\"" + std::string(s.menu) +
                  "\"]'); if (!b) return null; b.click(); return true;");
        break;
      case By::kPalette:
        driver_->Type(".reader .palette input", palette_key);
        Button(".reader .palette", "Do");
        if (s.palette_confirms) Button(".palette-confirm", "Go ahead");
        return;
    }
    switch (s.picker) {
      case Step::kNone:
        break;
      case Step::kSnoozeChoice:
        driver_->Click(".dialog.snooze button.choice");
        break;
      case Step::kMoveChoice:
        driver_->Type(".dialog.move input[role=combobox]", kFolder);
        Await("the folder among the choices", "const c = [...document.querySelectorAll('.dialog.move .move-choice')].find("
                                              "(x) => x.textContent === " + Json(kFolder).dump() +
                                                  "); if (!c) return null; c.click(); return true;");
        break;
      case Step::kBlockConfirm:
        Button(".dialog.confirm", "Block");
        break;
    }
  }

  void RunRow(Way way, int index, const Row& row) {
    const Mailset m = MailFor(way, index);
    SCOPED_TRACE(std::string(ActName(row.act)) + " by " + ByName(row.by) + " from " + WayName(way) + " (" + m.token + ")");
    if (way == Way::kBundle) {
      Call("BundlesService.SetBundleRule",
           Json::array({{{"accountId", account_}, {"senderEmail", m.sender}, {"mode", "sender"}}}));
    }
    const bool flagged = row.act == Act::kImportantOff;
    ASSERT_NO_FATAL_FAILURE(Deliver(m, flagged, index));
    ASSERT_NO_FATAL_FAILURE(Open(way, m, flagged));

    // Opening the conversation read it.
    Held held{"INBOX", true, flagged};
    auto conversation_is = [&](const Held& h) {
      return OnServer(m.first) == h.Text() && OnServer(m.reply) == h.Text();
    };
    auto look = [&] {
      return "conversation [" + OnServer(m.first) + " | " + OnServer(m.reply) + "] marks [" + Marks(m.first) + " | " +
             Marks(m.reply) + "] other [" + OnServer(m.other) + " " + Marks(m.other) + "] behind [" + OnServer(kBehindID) +
             " " + Marks(kBehindID) + "] queued [" + Queued() + "] notices [" + Notices() + "] here [" + Local(m) + "] log:" + LogAbout({m.first, m.reply});
    };
    ASSERT_TRUE(e2e::WaitUntil("the open conversation read on the server", kWait, [&] { return conversation_is(held); },
                               look));
    // What nothing in this row may change.
    const std::string behind = OnServer(kBehindID) + " " + Marks(kBehindID);
    std::string other = OnServer(m.other) + " " + Marks(m.other);

    const auto steps = StepsOf(row);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = *steps[i];
      const std::string palette_key = "palette order " + m.token + "." + std::to_string(i);
      if (row.by == By::kPalette) {
        Json step = {{"id", s.palette}};
        if (&s == &kSnooze) step["when"] = "in 3 days";
        testing::FakeModelServer::Reply reply;
        reply.content = Json{{"steps", Json::array({step})}, {"say", "On it."}}.dump();
        model_->When(palette_key, reply);
      }
      ASSERT_NO_FATAL_FAILURE(Trigger(s, row.by, palette_key));
      if (*s.mailbox) held.mailbox = s.mailbox;
      if (s.seen >= 0) held.seen = s.seen == 1;
      if (s.flagged >= 0) held.flagged = s.flagged == 1;
      ASSERT_TRUE(e2e::WaitUntil("the conversation " + held.Text() + " on the server", kWait,
                                 [&] { return conversation_is(held); }, look));
      if (&s == &kDone) {
        EXPECT_TRUE(e2e::WaitUntil("both messages done", kWait,
                                   [&] { return Marks(m.first) == "done" && Marks(m.reply) == "done"; }, look));
      }
      if (&s == &kSetAside) {
        EXPECT_TRUE(e2e::WaitUntil("the conversation set aside", kWait,
                                   [&] { return Marks(m.first) == "aside" || Marks(m.reply) == "aside"; }, look));
      }
      if (s.flagged >= 0) {
        // The reader's button shows the mark as the server now holds it.
        EXPECT_EQ(driver_->WaitFor("const b = document.querySelector('.reader .toolbar button[title=\"Important (s)\"]');"
                                   "return b && b.getAttribute('aria-pressed') === " +
                                       Json(held.flagged ? "true" : "false").dump() + " ? true : null;",
                                   kWait),
                  true)
            << "the Important button's pressed state: " << look();
      }
    }
    if (row.act == Act::kBlock) {
      // The sender's other mail goes with the block.
      Held o{"Kestiva/Blocked", way == Way::kSenderPanel, false};
      other = o.Text() + " ";
    }
    EXPECT_TRUE(e2e::WaitUntil(
        "nothing of the row's changes still queued, and the other conversations as they were", kWait,
        [&] {
          return Query("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')") == 0 &&
                 OnServer(kBehindID) + " " + Marks(kBehindID) == behind && OnServer(m.other) + " " + Marks(m.other) == other;
        },
        [&] { return "want behind [" + behind + "] other [" + other + "]; " + look(); }));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM operations WHERE state = 'failed'"), 0) << look();
    finished_ = true;
  }

  // Each row starts from the inbox, so one that could not finish leaves
  // the next to run; three that could not end the table.
  void RunTable(Way way) {
    int index = 0, unfinished = 0;
    for (const Row& row : kRows) {
      finished_ = false;
      RunRow(way, index++, row);
      if (!finished_ && ++unfinished == 3) {
        ADD_FAILURE() << "three rows could not finish; the rest of the table is not run";
        return;
      }
    }
  }

  e2e::AccountServers servers_;
  std::unique_ptr<testing::FakeModelServer> model_;
  e2e::RunningProgram program_;
  std::unique_ptr<e2e::ProgramDriver> driver_;
  int64_t group_ = 0;
  int64_t account_ = 0;
  bool finished_ = false;
};

// The reader shows the open conversation as it is when its marks change
// elsewhere (another mail program, another device), also when the list
// behind does not hold it: here the conversation is found by a search made
// while the list shows the archive.
TEST_F(ActionsProgramTest, MarksChangedOnTheServerShowOnTheOpenConversation) {
  const Mailset m = MailFor(Way::kSearch, 90);
  ASSERT_NO_FATAL_FAILURE(Deliver(m, false, 90));
  Place("Archive");
  driver_->Type("input[type=search]", m.token);
  driver_->Press("Enter");
  Await("the hit", "const b = [...document.querySelectorAll('.search-results .results button.row')].find((x) => "
                   "x.textContent.includes(" + Json(m.token).dump() + ")); if (!b) return null; b.focus(); b.click(); "
                   "return true;");
  ASSERT_NO_FATAL_FAILURE(AwaitReader(m.token, 2));
  ASSERT_TRUE(e2e::WaitUntil("the open conversation read on the server", kWait,
                             [&] { return OnServer(m.first) == "INBOX seen" && OnServer(m.reply) == "INBOX seen"; }));
  const struct {
    const char* change;
    const char* flag;
    const char* shows;  // a probe of the reader's toolbar
  } cases[] = {
      {"add", "\\Flagged", "b.title === 'Important (s)' && b.getAttribute('aria-pressed') === 'true'"},
      {"remove", "\\Flagged", "b.title === 'Important (s)' && b.getAttribute('aria-pressed') === 'false'"},
      {"remove", "\\Seen", "b.textContent === 'Mark read'"},
      {"add", "\\Seen", "b.textContent === 'Mark unread'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " " + c.flag);
    for (const auto& mid : {m.first, m.reply}) {
      ASSERT_TRUE(servers_.dovecot->Doveadm(
          {"flags", c.change, "-u", kUser, c.flag, "mailbox", "INBOX", "header", "Message-ID",
           "<" + mid + ">"}));
    }
    EXPECT_EQ(driver_->WaitFor("return [...document.querySelectorAll('.reader .toolbar button')].some((b) => " +
                                   std::string(c.shows) + ") ? true : null;",
                               kWait),
              true);
  }
}

TEST_F(ActionsProgramTest, FromTheList) { RunTable(Way::kList); }
TEST_F(ActionsProgramTest, FromSearchResults) { RunTable(Way::kSearch); }
TEST_F(ActionsProgramTest, FromABundle) { RunTable(Way::kBundle); }
TEST_F(ActionsProgramTest, FromTheSenderPanel) { RunTable(Way::kSenderPanel); }
TEST_F(ActionsProgramTest, FromNeedsYou) { RunTable(Way::kNeedsYou); }
TEST_F(ActionsProgramTest, FromANotification) { RunTable(Way::kNotification); }

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("frontend_actions_program_test", kestiva::g_root, kestiva::g_door);
}
