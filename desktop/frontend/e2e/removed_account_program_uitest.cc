// The mail of an account that another device removed from the sync server,
// on a desktop that had the account from the sync server only, every
// program real (the relay behind TLS, the hub, Dovecot as the mail server,
// two desktops): B's window keeps listing it, and what the user does to it
// there (Mark read, Archive) is refused in words that point to the
// account's banner, the row staying as it was and the mail server
// untouched, while opening its mail leaves it unread without a word; signed
// in on B, the same actions work at once. Changes B made before the removal,
// while it could not reach the hub, are neither confirmed on the hub's word
// nor dropped: they wait, said so in B's Outbox, and B makes them itself
// once signed in, never showing them undone.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "desktop/frontend/e2e/hub_desks.h"
#include "desktop/frontend/e2e/program_db.h"

namespace kestiva {
namespace {

using e2e::Desk;
using e2e::kSyncWait;
using e2e::Quoted;
using e2e::Within;

constexpr char kUser[] = "rhea@kestiva.test";
constexpr char kPassword[] = "pw-8Qe2-kept-secret";

std::string StoredID(const std::string& name) { return name + "@kestiva.test"; }

// What B's Outbox says of a change that waits for the user to sign in to
// its account on this computer.
constexpr char kWaitingWords[] = "Waiting: this account was removed from your sync server";

// A Date header's text for `hours_ago` hours before now.
std::string DateHoursAgo(int hours_ago) {
  const time_t at = time(nullptr) - 3600 * hours_ago;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return date;
}

// A message of the conversation "Plan A": the first one, or a reply to it.
std::string Mail(const std::string& name, int hours_ago, bool reply) {
  const std::string date = DateHoursAgo(hours_ago);
  const std::string thread = reply ? "In-Reply-To: <" + StoredID("plan-1") + ">\r\nReferences: <" +
                                         StoredID("plan-1") + ">\r\n"
                                   : "";
  return "From: Rhea Friend <friend@kestiva.test>\r\nTo: " + std::string(kUser) + "\r\nSubject: " +
         (reply ? "Re: Plan A" : "Plan A") + "\r\nDate: " + date + "\r\nMessage-ID: <" + StoredID(name) + ">\r\n" +
         thread + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + name + ".\r\n";
}

class RemovedAccountProgramTest : public e2e::HubDesksTest {
 protected:
  RemovedAccountProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override { StartServers({Mail("plan-1", 3, false), Mail("plan-2", 2, true)}); }

  std::string Account(const Desk& d) const {
    return d.One("SELECT auth_method || ':' || cloud_mode || ':' || is_active FROM accounts WHERE email = " +
                 Quoted(kUser));
  }
  std::string AccountID(const Desk& d) const { return d.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser)); }

  // The conversation's row in the list, as a page expression.
  static std::string Row() {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => "
           "(r.querySelector('.subject')?.textContent ?? '').includes('Plan A'))";
  }
  // "unread" or "read" once the row is listed.
  std::string RowState(const Desk& d) const {
    Json got = d.driver->WaitFor("const r = " + Row() + "; return r ? (r.classList.contains('unread') ? 'unread' : "
                                 "'read') : null;");
    return got.is_string() ? got.get<std::string>() : "";
  }
  // Waits for the row to show `want`: the list is drawn again a moment
  // after the store changes. What it shows at the end of the wait.
  std::string RowComesTo(const Desk& d, const std::string& want) const {
    Json got = d.driver->WaitFor("const r = " + Row() + "; const s = r ? (r.classList.contains('unread') ? 'unread' : "
                                 "'read') : null; return s === " + Json(want).dump() + " ? s : null;");
    return got.is_string() ? got.get<std::string>() : RowState(d);
  }
  void Open(const Desk& d) const {
    EXPECT_EQ(d.driver->WaitFor("const r = " + Row() + "; if (!r) return null; r.click(); return true;"), true);
    EXPECT_EQ(d.driver->WaitFor("const h = document.querySelector('.reader .title-row h2');"
                                "return h && h.textContent.includes('Plan A') ? true : null;"),
              true);
  }
  // The error notice that begins with `failed`, with its Details: waited for.
  std::string Notice(const Desk& d, const std::string& failed) const {
    Json got = d.driver->WaitFor("const n = [...document.querySelectorAll('.notices .notice.error')].find((x) => "
                                 "x.querySelector('span')?.textContent.startsWith(" +
                                 Json(failed).dump() +
                                 "));"
                                 "return n ? n.querySelector('span').textContent + ' | ' + "
                                 "(n.querySelector('code.raw-error')?.textContent ?? '') : null;");
    return got.is_string() ? got.get<std::string>() : "";
  }
  // Each message of the conversation, where B keeps it and where the mail
  // server does ("INBOX:1:0": in INBOX, read, not flagged).
  std::string Where(const Desk& d) const {
    std::string out;
    for (const char* name : {"plan-1", "plan-2"}) {
      out += std::string(name) + " " +
             d.One("SELECT f.remote_name || ':' || e.is_read FROM emails e JOIN folders f ON f.id = e.folder_id "
                   "WHERE e.is_deleted = 0 AND e.message_id = " +
                   Quoted(StoredID(name))) +
             " server " + ServerCopies(StoredID(name)) + "; ";
    }
    return out;
  }
  // The Outbox's text, opened from the sidebar.
  std::string OutboxText(const Desk& d) const {
    d.Run("const b = [...document.querySelectorAll('button.place')].find((x) => "
          "x.querySelector('.name')?.textContent === 'Outbox'); if (!b) throw new Error('no Outbox'); b.click(); "
          "return true;");
    Json t = d.driver->WaitFor("const e = document.querySelector('.outbox'); return e ? e.innerText : null;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // "Sign in on this computer…" from the account's banner, with the
  // account's password and the test's SMTP server.
  void SignInHere(const Desk& d) const {
    d.driver->ClickButton(".banners .account-removed", "Sign in on this computer…");
    d.driver->Type("form.add-account input[name=password]", kPassword);
    d.driver->Click("form.add-account button[type=submit]");
    d.driver->WaitFor(
        "return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
    d.driver->Type("form.add-account input[name=smtp_host]", "127.0.0.2");
    d.driver->Type("form.add-account input[name=smtp_port]", std::to_string(smtp_->port()));
    d.driver->Click("form.add-account button[type=submit]");
    ASSERT_EQ(d.driver->WaitFor("const e = document.querySelector('form.add-account .error');"
                                "if (e) return 'error: ' + e.textContent;"
                                "return document.querySelector('form.add-account') ? null : 'signed in';",
                                std::chrono::seconds(120)),
              "signed in");
  }
  // Every line the desktop has logged so far.
  static std::string WholeLog(const Desk& d) {
    std::string out = e2e::ReadWholeFile(d.log);
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(d.data + "/logs", ec)) {
      out += e2e::ReadWholeFile(f.path().string());
    }
    return out;
  }
  std::string OpenOps(const Desk& d) const {
    return d.One("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight', 'waiting') AND email_id IN "
                 "(SELECT id FROM emails WHERE message_id LIKE 'plan-%')");
  }
};

TEST_F(RemovedAccountProgramTest, ItsConversationsAreRefusedInWordsUntilTheUserSignsInHere) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_, "plan-", 2); })) << "A never mirrored: " << State(a_) << "\n"
                                                                          << a_.Logs();
  ConnectByLink(b_, "desktop-b");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_, "plan-", 2); })) << "B never mirrored: " << State(b_) << "\n"
                                                                          << b_.Logs();
  ASSERT_EQ(Account(b_), "cloud:1:1") << "B holds the account from the hub's record only";
  ASSERT_EQ(b_.One("SELECT COUNT(DISTINCT thread_id) FROM emails WHERE is_deleted = 0 AND message_id LIKE 'plan-%'"),
            "1")
      << "the two messages are not one conversation on B";

  a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
  ASSERT_TRUE(Within(kSyncWait, [&] { return Account(b_) == "cloud:0:0"; }))
      << "B still mirrors the account: " << Account(b_) << "\n"
      << b_.Logs();
  ASSERT_EQ(b_.driver->WaitFor("return document.querySelector('.banners .account-removed') ? true : null;"), true);
  const std::string before = Where(b_);
  ASSERT_EQ(before, "plan-1 INBOX:0 server INBOX:0:0; plan-2 INBOX:0 server INBOX:0:0; ");
  ASSERT_EQ(RowState(b_), "unread");

  const std::string words = std::string(kUser) +
                            " was removed from your sync server on another device, and this computer has no sign-in "
                            "for it, so nothing was changed. To change its mail here, sign in to it on this computer "
                            "or remove it from this computer: see the account's banner.";
  const std::string raw = std::string(kUser) + ": account removed from the sync server on another device";
  // Opening the unread conversation leaves it unread without a word (the
  // banner says why); Mark read is refused in words, and it stays unread.
  Open(b_);
  b_.driver->ClickButton(".reader .toolbar", "Mark read");
  std::string said = Notice(b_, "Kestiva couldn't mark this conversation read.");
  EXPECT_NE(said.find("read. " + words + " | "), std::string::npos) << said;
  EXPECT_NE(said.find(raw), std::string::npos) << "the raw text is not under Details: " << said;
  EXPECT_EQ(RowState(b_), "unread");

  // Archive: the row goes at once and comes back with the words.
  b_.driver->ClickButton(".reader .toolbar", "Archive");
  said = Notice(b_, "Kestiva couldn't archive this conversation.");
  EXPECT_NE(said.find("conversation. " + words + " | "), std::string::npos) << said;
  EXPECT_EQ(RowState(b_), "unread");
  EXPECT_EQ(Where(b_), before);
  EXPECT_EQ(OpenOps(b_), "0");
  EXPECT_EQ(b_.driver->WaitFor("return " + Row() + " ? true : null;"), true) << "the row did not come back";
  // One refusal of the read mark: the Mark read's, none for the open.
  auto refusals = b_.driver->Eval(
      "return [...document.querySelectorAll('.notices .notice.error span')]"
      ".filter((s) => s.textContent.startsWith(\"Kestiva couldn't mark this conversation read.\")).length;");
  EXPECT_EQ(refusals ? *refusals : Json(), Json(1));

  // Signed in on B, the same actions go through to the mail server, made
  // at once: none waits for B's own sync to have matched the mail it had
  // from the hub with the mail server's copies, and none is refused.
  b_.driver->Do("document.querySelectorAll('.notices .notice button[aria-label=Dismiss]').forEach((b) => b.click())");
  ASSERT_NO_FATAL_FAILURE(SignInHere(b_));
  ASSERT_EQ(Account(b_), "password:0:1");
  Open(b_);
  EXPECT_TRUE(e2e::WaitUntil(
      "the opened conversation to be read on B and on the mail server", kSyncWait,
      [&] { return Where(b_) == "plan-1 INBOX:1 server INBOX:1:0; plan-2 INBOX:1 server INBOX:1:0; "; },
      [&] { return Where(b_) + "\n" + b_.Logs(); }));
  EXPECT_EQ(RowComesTo(b_, "read"), "read");
  b_.driver->ClickButton(".reader .toolbar", "Archive");
  EXPECT_TRUE(e2e::WaitUntil(
      "the conversation to leave the mail server's INBOX", kSyncWait,
      [&] {
        const std::string at = ServerCopies(StoredID("plan-1")) + "," + ServerCopies(StoredID("plan-2"));
        return at.find("INBOX") == std::string::npos && at.find(":1:0") != std::string::npos;
      },
      [&] { return Where(b_) + "\n" + b_.Logs(); }));
  EXPECT_EQ(b_.driver->WaitFor("return " + Row() + " ? null : true;"), true) << "the archived row stays listed";
  auto failed = b_.driver->Eval(
      "return [...document.querySelectorAll('.notices .notice.error span')].map((s) => s.textContent)"
      ".filter((t) => t.startsWith(\"Kestiva couldn't\"));");
  EXPECT_EQ(failed ? *failed : Json(), Json::array()) << "an action failed after the sign-in";
}

// "Sign in on this computer…" on B for the account A removed, and an
// archive made on B while B's matching of the mail it had from the hub with
// the mail server's copies is under way: B holds that matching open, its
// rows given their addresses but not yet written, until the archive's write
// waits behind it (the archive read the row before the matching gave it its
// address, and queues its change after). The archive is carried out on the
// mail server, once, the row never shown back in the inbox, and nothing is
// confirmed as moot; the conversation's other message stays where it is.
TEST_F(RemovedAccountProgramTest, AnArchiveMadeInTheMiddleOfTheMatchingIsCarriedOutOnTheMailServer) {
  ConnectFirstDesk(a_, "desktop-a");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_, "plan-", 2); })) << "A never mirrored: " << State(a_) << "\n"
                                                                          << a_.Logs();
  ::setenv(shell::kAutomationHoldMatchingEnv, "1", 1);
  ConnectByLink(b_, "desktop-b");
  ::unsetenv(shell::kAutomationHoldMatchingEnv);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_, "plan-", 2); })) << "B never mirrored: " << State(b_) << "\n"
                                                                          << b_.Logs();
  a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
  ASSERT_TRUE(Within(kSyncWait, [&] { return Account(b_) == "cloud:0:0"; }))
      << "B still mirrors the account: " << Account(b_) << "\n"
      << b_.Logs();
  ASSERT_EQ(b_.driver->WaitFor("return document.querySelector('.banners .account-removed') ? true : null;"), true);

  ASSERT_NO_FATAL_FAILURE(SignInHere(b_));
  const std::string held = "the matching of account " + AccountID(b_) + " holds its write";
  ASSERT_TRUE(e2e::WaitUntil(
      "B's matching to hold its write", kSyncWait,
      [&] { return WholeLog(b_).find(held) != std::string::npos; }, [&] { return b_.Logs(); }));
  const std::string newest = b_.Email(StoredID("plan-2"));
  ASSERT_EQ(b_.One("SELECT COALESCE(provider_message_id, '') FROM emails WHERE id = " + Quoted(newest)), "")
      << "the row has its address already";
  b_.Run(b_.Call("EmailService.ArchiveEmail", Json::array({newest})));
  ASSERT_NE(WholeLog(b_).find("the matching of account " + AccountID(b_) + " goes on"),
            std::string::npos)
      << "the matching went on before the archive waited for it";

  std::string shown_undone;
  EXPECT_TRUE(e2e::WaitUntil(
      "the archive to reach the mail server", kSyncWait,
      [&] {
        const std::string at = Where(b_);
        if (at.find("plan-2 INBOX") != std::string::npos) shown_undone = at;
        return at == "plan-1 INBOX:0 server INBOX:0:0; plan-2 Archive:0 server Archive:0:0; " &&
               OpenOps(b_) == "0";
      },
      [&] { return Where(b_) + "\n" + OpenOps(b_) + "\n" + b_.Logs(); }));
  EXPECT_EQ(shown_undone, "") << "B showed the archive undone";
  EXPECT_EQ(b_.One("SELECT state || ':' || attempts FROM operations WHERE kind = 'move' AND email_id = " +
                   Quoted(newest)),
            "confirmed:0");
  EXPECT_EQ(WholeLog(b_).find("target gone locally"), std::string::npos) << "a change was dropped as moot";
}

// B makes its changes while it cannot reach the hub: it archives three
// messages and flags one, and meanwhile A removes the account. B's way to
// the hub goes through a front the test cuts; A's does not.
class ChangesMadeOfflineProgramTest : public RemovedAccountProgramTest {
 protected:
  ChangesMadeOfflineProgramTest() { desks_through_front_ = true; }

  void SetUp() override {
    std::vector<std::string> mails;
    for (int i = 1; i <= 4; ++i) mails.push_back(Note(i));
    StartServers(mails);
  }

  // A connects by a link that reaches the relay straight, not through the
  // desktops' front that the cuts take, and adds the account; B connects
  // by a link of its own. Both follow the hub with the four notes.
  void ConnectBothDesks() {
    ConnectFirstDesk(a_, "desktop-a", false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_, "note-", 4); }))
        << "A never mirrored: " << State(a_) << "\n"
        << a_.Logs();
    ConnectByLink(b_, "desktop-b");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_, "note-", 4); }))
        << "B never mirrored: " << State(b_) << "\n"
        << b_.Logs();
  }

  static std::string NoteID(int i) { return StoredID("note-" + std::to_string(i)); }
  // One message of a conversation of its own, "Note <i>".
  static std::string Note(int i) {
    return "From: Rhea Friend <friend@kestiva.test>\r\nTo: " + std::string(kUser) + "\r\nSubject: Note " +
           std::to_string(i) + "\r\nDate: " + DateHoursAgo(i) + "\r\nMessage-ID: <" + NoteID(i) +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of note " +
           std::to_string(i) + ".\r\n";
  }
  // Each note where B shows it and where the mail server keeps it
  // ("note-1 Archive:0 server INBOX:0:0": B shows it in Archive, unflagged;
  // the server has it in INBOX, unread, unflagged).
  std::string Notes(const Desk& d) const {
    std::string out;
    for (int i = 1; i <= 4; ++i) {
      out += "note-" + std::to_string(i) + " " +
             d.One("SELECT f.remote_name || ':' || e.is_important FROM emails e JOIN folders f ON f.id = e.folder_id "
                   "WHERE e.is_deleted = 0 AND e.message_id = " +
                   Quoted(NoteID(i))) +
             " server " + ServerCopies(NoteID(i)) + "; ";
    }
    return out;
  }
  // B's queued changes of the notes, by state.
  std::string NoteOps(const Desk& d) const {
    return d.One("SELECT COALESCE(group_concat(state || ':' || waiting_server || ':' || n, ' '), 'none') FROM "
                 "(SELECT state, waiting_server, COUNT(*) AS n FROM operations WHERE rfc_message_id LIKE '%note-%' "
                 "GROUP BY state, waiting_server ORDER BY state, waiting_server)");
  }
};

TEST_F(ChangesMadeOfflineProgramTest, ChangesQueuedBeforeTheRemovalWaitInWordsAndAreCarriedOutOnceSignedInHere) {
  ASSERT_NO_FATAL_FAILURE(ConnectBothDesks());
  ASSERT_EQ(Account(b_), "cloud:1:1");

  // B, cut off from the hub, archives three notes and flags the fourth;
  // each change is tried and waits for the hub.
  CutDesks(true);
  for (int i = 1; i <= 3; ++i) b_.Run(b_.Call("EmailService.ArchiveEmail", Json::array({b_.Email(NoteID(i))})));
  b_.Run(b_.Call("EmailService.MarkEmailImportant", Json::array({b_.Email(NoteID(4)), true})));
  const std::string made = "note-1 Archive:0 server INBOX:0:0; note-2 Archive:0 server INBOX:0:0; "
                           "note-3 Archive:0 server INBOX:0:0; note-4 INBOX:1 server INBOX:0:0; ";
  ASSERT_EQ(Notes(b_), made);
  ASSERT_TRUE(e2e::WaitUntilEq("B's four changes to wait for the hub", kSyncWait, [&] { return NoteOps(b_); },
                               std::string("pending:2:4")));
  // And it sends a new message, which waits for the hub as well.
  const Json sent = b_.Run(b_.Call(
      "EmailService.SendCompose",
      Json::array({{{"accountId", std::stoll(AccountID(b_))},
                    {"subject", "Written on the train"},
                    {"to", Json::array({"friend@kestiva.test"})},
                    {"body", "See you at six."}}})));
  const std::string sent_id = sent.is_object() ? sent.value("messageId", "") : "";
  ASSERT_FALSE(sent_id.empty()) << sent.dump();
  const size_t delivered_before = smtp_->Received().size();
  const auto send_row = [&] {
    return b_.One("SELECT COALESCE(MAX(state || ':' || attempts || ':' || waiting_server), 'none') FROM operations "
                  "WHERE kind = 'send' AND rfc_message_id LIKE " + Quoted("%" + sent_id + "%"));
  };
  const auto delivered = [&] {
    size_t n = 0;
    for (const auto& m : smtp_->Received()) n += m.data.find("Message-ID: <" + sent_id + ">") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(e2e::WaitUntilEq("B's send to wait for the hub", kSyncWait, send_row, std::string("pending:0:2")));

  // A removes the account; the hub stops carrying out its changes.
  a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub to withdraw the account", kSyncWait,
      [&] { return e2e::ReadWholeFile(HubLog()).find("withdrawn from cloud sync") != std::string::npos; },
      [&] { return testing::ReadFileTail(HubLog(), 4000); }));

  // B comes back. Its changes and its send are not confirmed on the hub's
  // word, nor dropped or failed: they wait, and its Outbox says for what.
  CutDesks(false);
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "B's Outbox to say its four changes and its send wait for a sign-in on this computer", kSyncWait,
      [&] {
        outbox = OutboxText(b_);
        size_t n = 0;
        for (size_t at = outbox.find(kWaitingWords); at != std::string::npos; at = outbox.find(kWaitingWords, at + 1)) {
          ++n;
        }
        return Account(b_) == "cloud:0:0" && n == 5;
      },
      [&] { return Account(b_) + "\n" + NoteOps(b_) + "\n" + send_row() + "\n" + outbox + "\n" + b_.Logs(); }));
  EXPECT_EQ(NoteOps(b_), "pending:3:4") << b_.Logs();
  EXPECT_EQ(Notes(b_), made);
  EXPECT_EQ(send_row(), "pending:0:3") << b_.Logs();
  EXPECT_NE(outbox.find(std::string(kWaitingWords) +
                        " on another device. Sign in to it on this computer, and Kestiva sends this message itself."),
            std::string::npos)
      << outbox;
  EXPECT_EQ(delivered(), 0u);

  // Signed in on B, B carries the four changes to the mail server itself,
  // and never shows them undone meanwhile.
  ASSERT_NO_FATAL_FAILURE(SignInHere(b_));
  ASSERT_EQ(Account(b_), "password:0:1");
  std::string undone;
  const std::string carried = "note-1 Archive:0 server Archive:0:0; note-2 Archive:0 server Archive:0:0; "
                              "note-3 Archive:0 server Archive:0:0; note-4 INBOX:1 server INBOX:0:1; ";
  EXPECT_TRUE(e2e::WaitUntil(
      "B to carry out its four changes on the mail server", kSyncWait,
      [&] {
        const std::string now = Notes(b_);
        // B's own copies stay where the user put them all along.
        for (int i = 1; i <= 4; ++i) {
          const std::string mine = now.substr(now.find("note-" + std::to_string(i)));
          const std::string want = made.substr(made.find("note-" + std::to_string(i)));
          if (mine.substr(0, mine.find(" server")) != want.substr(0, want.find(" server"))) undone = now;
        }
        return now == carried;
      },
      [&] { return Notes(b_) + "\n" + NoteOps(b_) + "\n" + b_.Logs(); }));
  EXPECT_EQ(undone, "") << "B showed a change undone";
  EXPECT_TRUE(e2e::WaitUntilEq("B's queue to be empty of the notes' changes", kSyncWait,
                               [&] { return NoteOps(b_).find("pending") == std::string::npos; }, true));
  // B sends the message itself, once.
  EXPECT_TRUE(e2e::WaitUntilEq("B's send to reach the mail server", kSyncWait, [&] { return send_row(); },
                               std::string("confirmed:0:0")));
  EXPECT_TRUE(smtp_->WaitForMessages(delivered_before + 1, std::chrono::seconds(30)));
  EXPECT_EQ(delivered(), 1u);
  outbox = OutboxText(b_);
  EXPECT_EQ(outbox.find(kWaitingWords), std::string::npos) << outbox;
  EXPECT_NE(outbox.find("No failed changes"), std::string::npos) << outbox;
}

// B archives a note while it cannot reach the hub, and meanwhile A removes
// the account; B comes back, and the archive the hub no longer carries out
// waits on B for a sign-in there. Then A adds the account back:
// the hub serves it again, and B's archive goes to it and on to the mail
// server at once, well before the wait it was given for the sign-in ends.
TEST_F(ChangesMadeOfflineProgramTest, AChangeThatWaitsForASignInGoesAsSoonAsTheAccountIsAddedBack) {
  ASSERT_NO_FATAL_FAILURE(ConnectBothDesks());

  CutDesks(true);
  const std::string note = b_.Email(NoteID(1));
  b_.Run(b_.Call("EmailService.ArchiveEmail", Json::array({note})));
  ASSERT_TRUE(e2e::WaitUntilEq("B's archive to wait for the hub", kSyncWait, [&] { return NoteOps(b_); },
                               std::string("pending:2:1")));
  a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub to withdraw the account", kSyncWait,
      [&] { return e2e::ReadWholeFile(HubLog()).find("withdrawn from cloud sync") != std::string::npos; },
      [&] { return testing::ReadFileTail(HubLog(), 4000); }));
  CutDesks(false);
  ASSERT_TRUE(e2e::WaitUntil(
      "the hub's refusal to leave B's archive waiting for a sign-in there", kSyncWait,
      [&] { return Account(b_) == "cloud:0:0" && NoteOps(b_) == "pending:3:1"; },
      [&] { return Account(b_) + "\n" + NoteOps(b_) + "\n" + b_.Logs(); }));

  // A adds the account back; the wait B gave its archive, as B holds it
  // when A does.
  const int64_t wait_ends =
      std::stoll(b_.One("SELECT next_attempt_at FROM operations WHERE kind = 'move' AND email_id = " + Quoted(note)));
  a_.driver->WaitFor("return document.querySelector('form.add-account') ? true : null;");
  a_.driver->AddAccountThroughTheForm(Form());
  ASSERT_TRUE(e2e::WaitUntil(
      "B to mirror the account again", kSyncWait, [&] { return Account(b_) == "cloud:1:1"; },
      [&] { return Account(b_) + "\n" + b_.Logs(); }));
  EXPECT_TRUE(e2e::WaitUntil(
      "B's archive to reach the mail server", kSyncWait,
      [&] { return ServerCopies(NoteID(1)) == "Archive:0:0" && NoteOps(b_) == "confirmed:0:1"; },
      [&] { return Notes(b_) + "\n" + NoteOps(b_) + "\n" + b_.Logs(); }));
  const int64_t reached = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  EXPECT_LT(reached, wait_ends) << "the archive waited out its wait for a sign-in, though the hub served the "
                                   "account again long before";
  // The Outbox is drawn again a moment after the queue changes.
  std::string outbox;
  EXPECT_TRUE(e2e::WaitUntil(
      "B's Outbox to stop saying that the archive waits", kSyncWait,
      [&] {
        outbox = OutboxText(b_);
        return outbox.find(kWaitingWords) == std::string::npos;
      },
      [&] { return outbox; }));
}

}  // namespace
}  // namespace kestiva
