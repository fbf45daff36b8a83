// Two things a user meets with two desktops on one hub, every program real
// (the relay behind TLS, the hub as the README starts it, Dovecot as the
// mail server, two desktop programs whose account follows the hub, B's
// with the sign-in it added itself):
//
// - The account deleted on A: B takes it out of cloud mode (B holds its
//   own sign-in, so it keeps the account and syncs it from the mail server
//   itself), the hub's record of the cloud account is a deletion, the hub
//   forgets the sign-in and fetches the mailbox no more.
// - The same with a B that joined by a link of its own and has the account
//   from the hub only: B's window says what happened and offers a sign-in
//   here and a removal; signed in, B gets new mail from the mail server and
//   mirrors the hub again, with one account, once A adds it back; removed,
//   B starts over.
// - B's clock ten minutes ahead: a signature set on A after B's ends A's on
//   both desktops; after B's clock is put right (B started again without
//   the lead, its stored clock still ahead) B's next change reaches A and
//   A's change after it ends A's on both again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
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

constexpr char kUser[] = "tally@kestiva.test";
constexpr char kPassword[] = "pw-3Vn7-kept-secret";
constexpr int kMessages = 4;

std::string StoredID(const std::string& name) { return name + "@kestiva.test"; }

std::string Mail(const std::string& name, int hours_ago) {
  const time_t at = time(nullptr) - 3600 * hours_ago;
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Tally Friend <friend@kestiva.test>\r\nTo: " + std::string(kUser) + "\r\nSubject: Tally " + name +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + StoredID(name) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + name + ".\r\n";
}

class AccountClockProgramTest : public e2e::HubDesksTest {
 protected:
  AccountClockProgramTest() : HubDesksTest(kUser, kPassword) {}

  void SetUp() override {
    std::vector<std::string> inbox;
    for (int i = 0; i < kMessages; ++i) inbox.push_back(Mail("tally-" + std::to_string(i), kMessages - i));
    StartServers(inbox);
  }

  void TearDown() override {
    ::unsetenv(shell::kAutomationClockLeadEnv);
    HubDesksTest::TearDown();
  }

  bool Mirrored(const Desk& d) const { return HubDesksTest::Mirrored(d, "tally-", kMessages); }

  // A, then B with `b_lead_ms` on its sync clock; both mirror the hub.
  void LinkBoth(const std::string& b_lead_ms = "") {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_); })) << "A never mirrored: " << State(a_) << "\n"
                                                                 << a_.Logs();
    if (!b_lead_ms.empty()) ::setenv(shell::kAutomationClockLeadEnv, b_lead_ms.c_str(), 1);
    JoinSecondDesk(b_, "desktop-b");
    ::unsetenv(shell::kAutomationClockLeadEnv);
    b_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_); })) << "B never mirrored: " << State(b_) << "\n"
                                                                 << b_.Logs();
  }

  // B's program stopped and started again in the same folders, X server
  // and session bus, without a clock lead.
  void RestartB() {
    StopProgram(b_.program);
    b_.door = e2e::PrepareProgramEnv(b_.root);
    ::setenv("DISPLAY", b_.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", b_bus_.c_str(), 1);
    ::setenv("SSL_CERT_FILE", cas_.c_str(), 1);
    ::setenv(shell::kAutomationPrivateServersEnv, "1", 1);
    ::setenv("KESTIVA_DATA_DIR", b_.data.c_str(), 1);
    ::setenv("KESTIVA_RELAY_URL", relay_url_.c_str(), 1);
    ::setenv("KESTIVA_LUMBET_HOST", "", 1);
    ::unsetenv(shell::kAutomationClockLeadEnv);
    auto p = e2e::StartProgram(KESTIVA_PROGRAM, b_.door, b_.log);
    ASSERT_TRUE(p) << p.error().Message() << "\n" << b_.Logs();
    b_.program = std::move(*p);
    b_.driver = std::make_unique<e2e::ProgramDriver>([this] { return b_.Logs(); });
    b_.driver->Attach(b_.program.client.get());
    b_.driver->WaitFor("return document.querySelector('button.open-settings') ? true : null;",
                       std::chrono::seconds(120));
  }

  std::string AccountID(const Desk& d) const { return d.One("SELECT id FROM accounts WHERE email = " + Quoted(kUser)); }

  // The hub's database of the user's records and sign-ins ("" before the
  // user has one).
  std::string HubContentDB() const {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(HubDir(), ec)) {
      if (f.path().extension() == ".db" && f.path().parent_path().filename() == "users") return f.path().string();
    }
    return "";
  }
  std::string Hub(const std::string& sql) const {
    const std::string db = HubContentDB();
    return db.empty() ? "" : e2e::QueryOne(db, sql);
  }

  std::string Signature(const Desk& d) const {
    return d.One("SELECT text FROM account_signatures WHERE account_id = " + AccountID(d));
  }
  void SetSignature(const Desk& d, const std::string& text) const {
    d.Run(d.Call("AccountService.SetAccountSignature", Json::array({std::stoll(AccountID(d)), text, true, true})));
  }
  // Both desktops show `text` as the account's signature.
  void ExpectBothEnd(const std::string& text, const std::string& what) {
    EXPECT_TRUE(Within(kSyncWait, [&] { return Signature(a_) == text && Signature(b_) == text; }))
        << what << ": A shows \"" << Signature(a_) << "\", B shows \"" << Signature(b_) << "\", want \"" << text
        << "\"; the hub's record clock "
        << Hub("SELECT hlc FROM sync_records WHERE namespace = 'account_signature'") << "; B's sync clock "
        << b_.One("SELECT value FROM user_settings WHERE key = 'metasync:last_hlc'") << ", A's "
        << a_.One("SELECT value FROM user_settings WHERE key = 'metasync:last_hlc'");
  }

  // Mail delivered now reaches d from the mail server itself; the hub, which
  // syncs the account no more, never fetches it. It is delivered once d's
  // own session watches the inbox, as mail comes to a client that runs.
  void ExpectNewMailFromTheServerOnly(const Desk& d) {
    Json status;
    ASSERT_TRUE(e2e::WaitUntil(
        d.name + "'s own session to watch the inbox", kSyncWait,
        [&] {
          auto got = d.driver->Eval("return await kestiva.callByName('services.SyncService.GetAccountSyncStatus', [" +
                                    AccountID(d) + "]);");
          status = got ? *got : Json(got.error().Message());
          if (!status.is_object() || status.value("conn_state", "") != "push") return false;
          const Json watched = status.value("watched_folders", Json::array());
          return std::find(watched.begin(), watched.end(), Json("INBOX")) != watched.end();
        },
        [&] { return status.dump(); }));
    ASSERT_FALSE(dovecot_->Append(kUser, "INBOX", Mail("tally-late", 0)));
    EXPECT_TRUE(Within(kSyncWait, [&] {
      return d.One("SELECT COUNT(*) FROM emails WHERE is_deleted = 0 AND message_id = " +
                   Quoted(StoredID("tally-late"))) == "1";
    })) << d.name << " does not sync the account itself: " << State(d) << "\n"
        << d.Logs();
    EXPECT_EQ(e2e::QueryOne(HubMailDB(), "SELECT COUNT(*) FROM emails WHERE message_id = " +
                                             Quoted(StoredID("tally-late"))),
              "0")
        << "the hub still fetches the deleted account";
  }

  std::string b_bus_;
};

TEST_F(AccountClockProgramTest, AnAccountDeletedOnOneDesktopLeavesCloudModeOnTheOtherAndTheHubStopsFetchingIt) {
  LinkBoth();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Hub("SELECT deleted FROM sync_records WHERE namespace = 'cloud_account'"), "0");
  ASSERT_EQ(Hub("SELECT COUNT(*) FROM standin_credentials"), "1");

  a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
  ASSERT_EQ(a_.One("SELECT COUNT(*) FROM accounts"), "0");
  ASSERT_NE(a_.Logs().find("hard-deleted"), std::string::npos);

  // B keeps the account, out of cloud mode, on its own sign-in.
  EXPECT_TRUE(Within(kSyncWait, [&] {
    return b_.One("SELECT cloud_mode || ':' || is_active FROM accounts WHERE email = " + Quoted(kUser)) == "0:1";
  })) << "B still mirrors the account the hub no longer should: " << State(b_) << "\n"
      << b_.Logs();
  EXPECT_TRUE(Within(kSyncWait, [&] {
    return Hub("SELECT deleted FROM sync_records WHERE namespace = 'cloud_account'") == "1" &&
           Hub("SELECT COUNT(*) FROM standin_credentials") == "0";
  })) << "the hub's record "
      << Hub("SELECT deleted FROM sync_records WHERE namespace = 'cloud_account'") << ", its sign-ins "
      << Hub("SELECT COUNT(*) FROM standin_credentials") << "\n"
      << a_.Logs();

  // Mail that arrives now reaches B from the mail server, and not the hub.
  ExpectNewMailFromTheServerOnly(b_);
}

TEST_F(AccountClockProgramTest, ADesktopWhoseClockRanAheadNeitherWinsAfterTheFactNorAfterItsClockIsPutRight) {
  LinkBoth(std::to_string(10 * 60 * 1000));
  if (HasFatalFailure()) return;
  ASSERT_NE(b_.Logs().find("sync clock runs 600000 ms ahead"), std::string::npos) << b_.Logs();

  SetSignature(b_, "B, ten minutes ahead 4Hq");
  ExpectBothEnd("B, ten minutes ahead 4Hq", "B's change, B ahead");
  SetSignature(a_, "A, after B 8Lw");
  ExpectBothEnd("A, after B 8Lw", "A's later change, B ahead");

  // B's clock put right: the program starts again without the lead; what
  // it stored of its clock is still ten minutes ahead.
  ASSERT_NO_FATAL_FAILURE(RestartB());
  SetSignature(b_, "B, clock put right 2Tz");
  ExpectBothEnd("B, clock put right 2Tz", "B's change after its clock was put right");
  SetSignature(a_, "A, last 6Pe");
  ExpectBothEnd("A, last 6Pe", "A's change after B's, B's clock put right");
}

// The fixture's A, and B joined by a link of its own, mirroring the account only from the hub, with one
// message read while it did. A deletes the account; B's window says what
// happened and offers a sign-in here and a removal, its mail still listed
// (and still once B starts again) and what it read still readable.
class RemovedElsewhereProgramTest : public AccountClockProgramTest {
 protected:
  static std::string Row(const std::string& subject) {
    return "[...document.querySelectorAll('.scroller .row')].find((r) => r.querySelector('.subject')?.textContent "
           "=== " +
           Json(subject).dump() + ")";
  }
  // The reader's text for the message: its body, or what the reader says
  // instead of it.
  std::string Read(const Desk& d, const std::string& subject) const {
    Json opened = d.driver->WaitFor("const r = " + Row(subject) + "; if (!r) return null; r.click(); return true;",
                                    kSyncWait);
    EXPECT_EQ(opened, true) << subject;
    Json text = d.driver->WaitFor(
        "const h = document.querySelector('.reader .title-row h2');"
        "if (!h || h.textContent !== " +
            Json(subject).dump() +
            ") return null;"
            "const b = document.querySelector('.reader pre.plain, .reader p.error');"
            "return b ? b.textContent : null;",
        std::chrono::seconds(120));
    return text.is_string() ? std::string(TrimSpace(text.get<std::string>())) : "";
  }
  std::string PageText(const Desk& d, const std::string& selector) const {
    Json t = d.driver->WaitFor("const e = document.querySelector(" + Json(selector).dump() +
                               "); return e ? e.innerText : null;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string Account(const Desk& d) const {
    return d.One("SELECT auth_method || ':' || cloud_mode || ':' || is_active FROM accounts WHERE email = " +
                 Quoted(kUser));
  }
  // Live rows of one Message-ID in one folder more than once.
  // A message whose body B never downloaded before the account was removed.
  std::string never_fetched_;
  std::string Doubled(const Desk& d) const {
    return d.One(
        "SELECT COUNT(*) FROM (SELECT 1 FROM emails WHERE is_deleted = 0 GROUP BY message_id, folder_id "
        "HAVING COUNT(*) > 1)");
  }

  void RemoveOnAWhileBHasNoSignIn() {
    ConnectFirstDesk(a_, "desktop-a");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(a_); })) << "A never mirrored: " << State(a_) << "\n"
                                                                 << a_.Logs();
    ConnectByLink(b_, "desktop-b");
    b_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Within(kSyncWait, [&] { return Mirrored(b_); })) << "B never mirrored: " << State(b_) << "\n"
                                                                 << b_.Logs();
    ASSERT_EQ(Account(b_), "cloud:1:1") << "B holds the account from the hub's record only";
    ASSERT_EQ(Read(b_, "Tally tally-1"), "Body of tally-1.");

    a_.Run(a_.Call("AccountService.DeleteAccount", Json::array({std::stoll(AccountID(a_)), "DELETE"})));
    ASSERT_TRUE(Within(kSyncWait, [&] { return Account(b_) == "cloud:0:0"; }))
        << "B still mirrors the account: " << Account(b_) << "\n"
        << b_.Logs();

    // What B's window says, with both ways on.
    const std::string said =
        std::string(kUser) +
        " was removed from your sync server on another of your devices, so it no longer syncs on this computer. "
        "Its mail stays here.";
    Json banner = b_.driver->WaitFor(
        "const s = document.querySelector('.banners .account-removed'); return s ? s.innerText : null;");
    ASSERT_TRUE(banner.is_string());
    const std::string text = banner.get<std::string>();
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_NE(text.find("To keep the account, sign in to it on this computer: Kestiva then syncs it from your mail "
                        "server itself. Or remove it from this computer too."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Sign in on this computer…"), std::string::npos) << text;
    EXPECT_NE(text.find("Remove from this computer…"), std::string::npos) << text;

    // Its mail is listed, and still when B starts again, its lists then
    // built from what it stores now rather than kept from before the
    // removal (what follows opens listed rows, so a row missing ends the
    // test); what B read reads, what it never fetched says why.
    auto unlisted = [&]() -> std::string {
      for (int i = 0; i < kMessages; ++i) {
        const std::string subject = "Tally tally-" + std::to_string(i);
        if (b_.driver->WaitFor("return " + Row(subject) + " ? true : null;") != true) return subject;
      }
      return "";
    };
    ASSERT_EQ(unlisted(), "") << "is not listed after the removal";
    // While it mirrored the account B may have fetched every body ahead
    // (four messages are soon warmed): one is taken out of its store, as a
    // body it never downloaded is, before it starts again. The hub no
    // longer serves the account, so nothing brings it back.
    const std::string body_of_3 = "FROM email_bodies WHERE email_id = (SELECT id FROM emails WHERE is_deleted = 0 AND "
                                  "message_id = " + Quoted(StoredID("tally-3")) + ")";
    b_.One("DELETE " + body_of_3 + " RETURNING email_id");
    ASSERT_EQ(b_.One("SELECT COUNT(*) " + body_of_3), "0") << "B's store kept the body of tally-3";
    ASSERT_NO_FATAL_FAILURE(RestartB());
    EXPECT_NE(PageText(b_, ".banners .account-removed").find(said), std::string::npos);
    ASSERT_EQ(unlisted(), "") << "is not listed once B started again";
    EXPECT_EQ(Read(b_, "Tally tally-1"), "Body of tally-1.");
    // B fetches ahead the bodies of messages near the one it opened, so
    // which of the others it never downloaded is read off its store (the
    // one taken out above at the latest).
    for (const char* name : {"tally-2", "tally-3", "tally-0"}) {
      if (b_.One("SELECT COUNT(*) FROM email_bodies WHERE email_id = (SELECT id FROM emails WHERE is_deleted = 0 "
                 "AND message_id = " +
                 Quoted(StoredID(name)) + ")") == "0") {
        never_fetched_ = std::string("Tally ") + name;
        break;
      }
    }
    ASSERT_FALSE(never_fetched_.empty()) << "B downloaded every body while it mirrored the account";
    EXPECT_EQ(Read(b_, never_fetched_),
              "The text of this message was never downloaded to this computer, and this computer has no sign-in for " +
                  std::string(kUser) + " to download it. Sign in to " + kUser +
                  " on this computer to read it: Kestiva then downloads it from your mail server.");

    // Settings › Accounts shows the account's state and the same ways on,
    // and no way to sync it here without a sign-in.
    b_.driver->Click("button.open-settings");
    b_.driver->ClickButton(".settings-nav", "Accounts");
    const std::string item = PageText(b_, ".account-item");
    EXPECT_NE(item.find("Not syncing"), std::string::npos) << item;
    EXPECT_NE(item.find(said), std::string::npos) << item;
    EXPECT_NE(item.find("Sign in on this computer…"), std::string::npos) << item;
    EXPECT_EQ(item.find("Sync this account"), std::string::npos) << item;
    EXPECT_NE(PageText(b_, ".cloud-mode-accounts")
                  .find(std::string(kUser) + ": not synced: this computer has no sign-in for it"),
              std::string::npos);
    b_.driver->Click(".settings-close");
    // Nothing tried to sync it here and said so.
    auto other = b_.driver->Eval(
        "return [...document.querySelectorAll('.resignin, .account-problem')].map((e) => e.innerText).join(' | ');");
    EXPECT_EQ(other ? *other : Json("?"), "") << "B's window speaks of a connection it has no sign-in for";
  }
};

TEST_F(RemovedElsewhereProgramTest, ADesktopWithoutASignInOfItsOwnKeepsTheAccountBySigningInHere) {
  RemoveOnAWhileBHasNoSignIn();
  if (HasFatalFailure()) return;

  // The account's sign-in form, its address given; the servers the hub's
  // record named are where a test domain's look-up finds none.
  b_.driver->ClickButton(".banners .account-removed", "Sign in on this computer…");
  EXPECT_EQ(b_.driver->WaitFor(
                "const h = document.querySelector('form.add-account h1'); return h ? h.textContent : null;"),
            "Sign in to " + std::string(kUser) + " on this computer");
  auto address = b_.driver->Eval(
      "const i = document.querySelector('form.add-account input[name=address]');"
      "return i.value + (i.readOnly ? ' (fixed)' : '');");
  EXPECT_EQ(address ? *address : Json(), std::string(kUser) + " (fixed)");
  b_.driver->Type("form.add-account input[name=password]", kPassword);
  b_.driver->Click("form.add-account button[type=submit]");
  b_.driver->WaitFor("return document.querySelector('form.add-account fieldset.servers:not([disabled])') ? true : null;");
  auto imap = b_.driver->Eval(
      "return document.querySelector('form.add-account input[name=imap_host]').value + ':' + "
      "document.querySelector('form.add-account input[name=imap_port]').value;");
  EXPECT_EQ(imap ? *imap : Json(), "127.0.0.2:" + std::to_string(dovecot_->imaps_port()));
  b_.driver->Type("form.add-account input[name=smtp_host]", "127.0.0.2");
  b_.driver->Type("form.add-account input[name=smtp_port]", std::to_string(smtp_->port()));
  b_.driver->Click("form.add-account button[type=submit]");
  ASSERT_EQ(b_.driver->WaitFor("const e = document.querySelector('form.add-account .error');"
                               "if (e) return 'error: ' + e.textContent;"
                               "return document.querySelector('form.add-account') ? null : 'signed in';",
                               std::chrono::seconds(120)),
            "signed in");
  EXPECT_EQ(Account(b_), "password:0:1");
  EXPECT_EQ(b_.driver->WaitFor("return document.querySelector('.banners .account-removed') ? null : true;"), true);

  // New mail comes to B from the mail server itself, not through the hub,
  // and what B never fetched reads now.
  ExpectNewMailFromTheServerOnly(b_);
  EXPECT_EQ(b_.driver->WaitFor("return " + Row("Tally tally-late") + " ? true : null;", kSyncWait), true);
  EXPECT_EQ(Read(b_, never_fetched_), "Body of " + never_fetched_.substr(6) + ".");
  EXPECT_EQ(Doubled(b_), "0");

  // A adds the account again: B, holding it under the same address, mirrors
  // the hub once more, with one account and one row per message.
  a_.driver->WaitFor("return document.querySelector('form.add-account') ? true : null;");
  a_.driver->AddAccountThroughTheForm(Form());
  EXPECT_TRUE(Within(kSyncWait, [&] { return b_.One("SELECT cloud_mode FROM accounts") == "1"; }))
      << "B never went back to the hub: " << State(b_) << "\n"
      << b_.Logs();
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM accounts"), "1");
  EXPECT_TRUE(Within(kSyncWait, [&] { return HubDesksTest::Mirrored(b_, "tally-", kMessages + 1); })) << State(b_);
  EXPECT_EQ(Doubled(b_), "0");
}

TEST_F(RemovedElsewhereProgramTest, ADesktopWithoutASignInOfItsOwnRemovesTheAccountToo) {
  RemoveOnAWhileBHasNoSignIn();
  if (HasFatalFailure()) return;
  b_.driver->ClickButton(".banners .account-removed", "Remove from this computer…");
  b_.driver->Type(".banners .account-removed form.remove-account input[name=confirmation]", "DELETE");
  b_.driver->ClickButton(".banners .account-removed form.remove-account", "Remove");
  // The window starts over, as on a computer without an account.
  EXPECT_EQ(b_.driver->WaitFor("return document.querySelector('form.add-account h1')?.textContent ?? null;"),
            "Add your email account");
  EXPECT_EQ(b_.One("SELECT COUNT(*) FROM accounts") + " accounts, " + b_.One("SELECT COUNT(*) FROM emails") + " rows",
            "0 accounts, 0 rows");
}

}  // namespace
}  // namespace kestiva
