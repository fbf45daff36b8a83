// The mail of an account that another device removed from the sync server,
// on a desktop that had the account from the sync server only, every
// program real (the relay behind TLS, the hub, Dovecot as the mail server,
// two desktops): B's window keeps listing it, and what the user does to it
// there (Mark read, Archive) is refused in words that point to the
// account's banner, the row staying as it was and the mail server
// untouched, while opening its mail leaves it unread without a word; signed in on B, once B's own sync has matched the mail
// with the server's, the same actions work.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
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

// A message of the conversation "Plan A": the first one, or a reply to it.
std::string Mail(const std::string& name, int hours_ago, bool reply) {
  const time_t at = time(nullptr) - 3600 * hours_ago;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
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

  // Signed in on B, the same actions go through to the mail server.
  b_.driver->Do("document.querySelectorAll('.notices .notice button[aria-label=Dismiss]').forEach((b) => b.click())");
  b_.driver->ClickButton(".banners .account-removed", "Sign in on this computer…");
  b_.driver->Type("form.add-account input[name=password]", kPassword);
  b_.driver->Click("form.add-account button[type=submit]");
  b_.driver->WaitFor("return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
  b_.driver->Type("form.add-account input[name=smtp_host]", "127.0.0.2");
  b_.driver->Type("form.add-account input[name=smtp_port]", std::to_string(smtp_->port()));
  b_.driver->Click("form.add-account button[type=submit]");
  ASSERT_EQ(b_.driver->WaitFor("const e = document.querySelector('form.add-account .error');"
                               "if (e) return 'error: ' + e.textContent;"
                               "return document.querySelector('form.add-account') ? null : 'signed in';",
                               std::chrono::seconds(120)),
            "signed in");
  ASSERT_EQ(Account(b_), "password:0:1");
  // B's own sync matches the mail it had from the hub with the mail
  // server's (until then its rows have no address there).
  ASSERT_TRUE(e2e::WaitUntil(
      "B's own sync to match the conversation with the mail server", kSyncWait,
      [&] {
        return b_.One("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND uid > 0 AND provider_message_id != '' "
                      "AND message_id LIKE 'plan-%'") == "2";
      },
      [&] { return Where(b_) + "\n" + b_.Logs(); }));

  Open(b_);
  EXPECT_TRUE(e2e::WaitUntil(
      "the opened conversation to be read on B and on the mail server", kSyncWait,
      [&] { return Where(b_) == "plan-1 INBOX:1 server INBOX:1:0; plan-2 INBOX:1 server INBOX:1:0; "; },
      [&] { return Where(b_) + "\n" + b_.Logs(); }));
  EXPECT_EQ(RowState(b_), "read");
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

}  // namespace
}  // namespace kestiva
