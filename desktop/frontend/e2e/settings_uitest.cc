// The settings view in the real window over a mail database on disk (see
// page_harness.h): a new tab with a rule takes the matching mail, an account
// is removed after a confirmation the back end judges, the theme changes
// from the view the tray opens, a folder taken out of sync loses its
// stored mail when the user asks, and an account's details show the sync
// server's calendar push.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/services/crossdevice/service.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

Json Until(const std::string& probe) { return WaitFor(std::string(pagetest::kPageHelpers) + probe); }

// The database the bound cross-device service reads its sync server from.
std::shared_ptr<db::Database> g_crossdevice_db;

// `hours_ago` before now, as stored message times are written.
std::string HoursAgo(int hours_ago) {
  return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(hours_ago));
}

class SettingsPageTest : public db::ListsTest {
 protected:
  // The mailbox is on screen, then the settings view is opened at `section`.
  void OpenSettings(const std::string& section) {
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', '" + section + "'); return b ? click(b) : null;"), true);
  }

  // Reads `read` from the test's thread until it answers `want`; its last
  // answer.
  static std::string Poll(const std::function<std::string()>& read, const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + pagetest::kWait;
    std::string got = read();
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      got = read();
    }
    return got;
  }

  // The first column of `sql`'s first row as text, once it is `want`.
  std::string WaitForValue(const std::string& sql, const db::Args& args, const std::string& want) {
    return Poll(
        [&] {
          db::Row r = db().QueryRow(sql, args);
          return !r.ok() ? "<" + r.Err().Message() + ">" : r.IsNull(0) ? std::string("<null>") : r.Text(0);
        },
        want);
  }
};

TEST_F(SettingsPageTest, ANewTabWithARuleTakesTheMatchingMail) {
  const char* shop[] = {"s1", "s2", "s3"};
  for (int i = 0; i < 3; ++i) {
    db::Msg m;
    m.id = shop[i];
    m.thread_id = std::string("t-") + shop[i];
    m.sender = "deals@shop.example";
    m.sender_name = "Shop";
    m.subject = "Sale " + std::to_string(i);
    m.ts = HoursAgo(2 + i);
    Put(m);
  }
  db::Msg friendly;
  friendly.id = "f1";
  friendly.thread_id = "t-f1";
  friendly.subject = "Lunch?";
  friendly.ts = HoursAgo(1);
  Put(friendly);
  OpenSettings("Tabs");

  // The new tab's form: a name and one condition on the sender.
  auto filled = Until(R"JS(
    const form = document.querySelector('form[aria-label="New tab"]');
    if (!form) return null;
    type(form.querySelector('input[name="tab-name"]'), "Shopping");
    byText("button", "Add condition", form).click();
    return true;)JS");
  ASSERT_EQ(filled, true);
  // The page hears each input before the next step acts on it.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="New tab"]');
    const value = form?.querySelector('input[aria-label="Value of condition 1"]');
    if (!value) return null;
    type(value, "shop.example");
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="New tab"]');
    return click(byText("button", "Create tab", form));)JS"),
            true);

  // The tab is stored with the rule as the editor wrote it, and the re-sort
  // moves exactly the matching mail into it.
  Json tab = Until(R"JS(
    const item = [...document.querySelectorAll('.tab-item')].find((li) => li.dataset.tabId?.startsWith("custom."));
    return item ? { id: item.dataset.tabId, name: item.querySelector('.tab-name').textContent } : null;)JS");
  ASSERT_TRUE(tab.is_object());
  EXPECT_EQ(tab["name"], "Shopping");
  const std::string id = tab["id"].get<std::string>();
  db::Row rule = db().QueryRow("SELECT query FROM split_inboxes WHERE id = ?", {id});
  ASSERT_TRUE(rule.ok()) << rule.Err().Message();
  EXPECT_EQ(rule.Text(0), "from:shop.example");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM emails WHERE split_inbox_id = ?", {id}, "3"), "3");
  EXPECT_NE(Col("f1", "split_inbox_id"), id);

  // Back in the mailbox the tab is listed with its three unread
  // conversations.
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Back to mail'); return b ? click(b) : null;"), true);
  Json side = Until(R"JS(
    const b = [...document.querySelectorAll('nav.sidebar .place')]
      .find((p) => p.querySelector('.name')?.textContent === "Shopping");
    const n = b?.querySelector('.count')?.textContent;
    return n === "3" ? n : null;)JS");
  EXPECT_EQ(side, "3");

  // Opening the tab lists its conversations, though the back end keeps no
  // cached list for a tab the user made.
  Json listed = Until(R"JS(
    const b = [...document.querySelectorAll('nav.sidebar .place')]
      .find((p) => p.querySelector('.name')?.textContent === "Shopping");
    if (!b) return null;
    if (!b.classList.contains('active') && b.getAttribute('aria-current') !== 'page') b.click();
    const subjects = [...document.querySelectorAll('.scroller .row .subject')].map((e) => e.textContent).sort();
    return subjects.length === 3 ? subjects : null;)JS");
  EXPECT_EQ(listed, Json({"Sale 0", "Sale 1", "Sale 2"}));
}

TEST_F(SettingsPageTest, RemovingAnAccountTakesTheBackEndsConfirmation) {
  db::Msg m;
  m.id = "only";
  m.thread_id = "t-only";
  m.ts = HoursAgo(1);
  Put(m);
  OpenSettings("Accounts");
  ASSERT_EQ(Until(R"JS(
    const item = document.querySelector('li.account-item[aria-label="me@example.com"]');
    const details = item && byText("button", "Details", item);
    if (!details) return null;
    details.click();
    return true;)JS"),
            true);
  ASSERT_EQ(Until("const b = byText('button', 'Remove account…'); return b ? click(b) : null;"), true);

  // A confirmation the back end refuses: its words, and the account stays.
  auto attempt = [&](const std::string& word) {
    ASSERT_EQ(Until("const i = document.querySelector('form.remove-account input[name=\"confirmation\"]');"
                    "if (!i) return null; type(i, \"" +
                    word + "\"); return true;"),
              true);
    ASSERT_EQ(Until("const b = byText('button', 'Remove', document.querySelector('form.remove-account'));"
                    "return b && !b.disabled ? click(b) : null;"),
              true);
  };
  attempt("delete");
  Json refused =
      Until("const e = document.querySelector('form.remove-account .error'); return e ? e.textContent : null;");
  EXPECT_EQ(refused,
            "Kestiva couldn't remove the account. Confirmation does not match — type \"DELETE\" or the account email "
            "(me@example.com) to confirm.");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM accounts WHERE id = ?", {account_}, "1"), "1");

  attempt("DELETE");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM accounts WHERE id = ?", {account_}, "0"), "0");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM emails WHERE id = 'only'", {}, "0"), "0");
  // With no account left the window asks for one.
  EXPECT_EQ(Until("return document.querySelector('form.add-account') ? true : null;"), true);
}

TEST_F(SettingsPageTest, TheTrayOpensAppearanceWhereTheThemeChanges) {
  db::Msg m;
  m.id = "one";
  m.thread_id = "t-one";
  m.ts = HoursAgo(1);
  Put(m);
  StartPageOn(db_, group_);
  ASSERT_EQ(Until("return document.querySelector('button.open-settings') ? true : null;"), true);
  pagetest::g_app->Emit("tray:open-settings", R"({"section":"appearance"})");
  ASSERT_EQ(
      Until("const h = document.querySelector('.settings-body h2'); return h?.textContent === 'Appearance' || null;"),
      true);

  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    ASSERT_EQ(Until("const r = document.querySelector('input[name=\"window-theme\"][value=\"" + theme +
                    "\"]'); return r && !r.matches(':disabled') ? click(r) : null;"),
              true);
    EXPECT_EQ(Until("return document.documentElement.dataset.theme === '" + theme + "' || null;"), true);
    auto stored = [this] {
      auto got = db::GetUserSetting(db(), "global", "window_theme");
      return got ? got->value : got.error().Message();
    };
    EXPECT_EQ(Poll(stored, theme), theme);
  }
}

TEST_F(SettingsPageTest, AFolderTakenOutOfSyncLosesItsMailWhenAsked) {
  const int64_t receipts = AddFolder(account_, "Receipts", std::nullopt);
  for (const char* id : {"r1", "r2"}) {
    db::Msg m;
    m.id = id;
    m.folder = receipts;
    m.thread_id = std::string("t-") + id;
    m.ts = HoursAgo(3);
    Put(m);
  }
  db::Msg kept;
  kept.id = "i1";
  kept.thread_id = "t-i1";
  kept.ts = HoursAgo(1);
  Put(kept);
  OpenSettings("Folders and history");

  // The account's row in the download table, and the folder with its mail.
  EXPECT_EQ(Until("const t = document.querySelector('.history-table tbody th');"
                  "return t?.textContent === 'me@example.com' || null;"),
            true);
  const std::string folder =
      "document.querySelector('.folder-list li[data-folder-id=\"" + std::to_string(receipts) + "\"]')";
  ASSERT_EQ(Until("const li = " + folder + "; return li?.textContent.includes('2 messages here') || null;"), true);
  // Taking it out of sync asks what becomes of the two stored messages.
  ASSERT_EQ(Until("const li = " + folder +
                  "; const box = li?.querySelector('input[type=checkbox]');"
                  "return box && !box.disabled ? click(box) : null;"),
            true);
  ASSERT_EQ(Until("const li = " + folder +
                  "; const b = li && byText('button', 'Delete them here', li);"
                  "return b ? click(b) : null;"),
            true);

  EXPECT_EQ(WaitForValue("SELECT is_excluded FROM folders WHERE id = ?", {receipts}, "1"), "1");
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {receipts}, "0"), "0");
  EXPECT_EQ(Col("i1", "id"), "i1");
  Json shown = Until("const li = " + folder +
                     "; const box = li?.querySelector('input[type=checkbox]');"
                     "return box && !box.checked && li.textContent.includes('0 messages here') ? true : null;");
  EXPECT_EQ(shown, true);
}

TEST_F(SettingsPageTest, TabOrderAndBundlesReachTheBackEnd) {
  db::Msg m;
  m.id = "one";
  m.thread_id = "t-one";
  m.ts = HoursAgo(1);
  Put(m);
  // Two tabs of the group, "Alpha" first, made by the back end over this
  // test's database.
  pagetest::g_tabs->WaitForPasses(pagetest::kWait);
  pagetest::g_tabs->DB = db_;
  std::string ids[2];
  const char* names[] = {"Alpha", "Beta"};
  for (int i = 0; i < 2; ++i) {
    services::tabs::CreateSplitInboxRequest req;
    req.GroupID = group_;
    req.Name = names[i];
    req.Query = std::string("subject:") + names[i];
    auto made = pagetest::g_tabs->CreateSplitInbox(&req);
    ASSERT_TRUE(made) << made.error().Message();
    ids[i] = made->ID;
  }
  OpenSettings("Tabs");
  auto order = [&] {
    return WaitForValue(
        "SELECT group_concat(split_inbox_id, ' ') FROM (SELECT split_inbox_id FROM account_group_split_inboxes "
        "WHERE group_id = ? AND is_enabled = 1 ORDER BY sort_order)",
        {group_}, ids[1] + " " + ids[0]);
  };
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Move Beta up\"]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(order(), ids[1] + " " + ids[0]);

  // A bundle rule for a sender, its mode changed, then removed; the address
  // reaches the back end trimmed and lower-cased by it.
  const std::string mode = "SELECT mode FROM bundle_rules WHERE account_id = ? AND sender_email = 'deals@shop.example'";
  ASSERT_EQ(Until("const f = document.querySelector('.bundles form'); const i = f?.querySelector('input[type=email]');"
                  "if (!i) return null; type(i, ' Deals@Shop.example '); return true;"),
            true);
  ASSERT_EQ(Until("const b = byText('button', 'Bundle sender'); return b && !b.disabled ? click(b) : null;"), true);
  EXPECT_EQ(WaitForValue(mode, {account_}, "sender"), "sender");
  ASSERT_EQ(Until(R"JS(
    const s = document.querySelector('select[aria-label="Bundle mode for deals@shop.example"]');
    if (!s || s.disabled) return null;
    s.value = "sender_subject";
    s.dispatchEvent(new Event("change", { bubbles: true }));
    return true;)JS"),
            true);
  EXPECT_EQ(WaitForValue(mode, {account_}, "sender_subject"), "sender_subject");
  ASSERT_EQ(Until("const b = document.querySelector('button[aria-label=\"Stop bundling deals@shop.example\"]');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(WaitForValue("SELECT COUNT(*) FROM bundle_rules WHERE account_id = ?", {account_}, "0"), "0");
}

// A tab the user made, with mail the back end sorted into it.
class MadeTabTest : public SettingsPageTest {
 protected:
  std::string MakeShoppingTab() {
    pagetest::g_tabs->WaitForPasses(pagetest::kWait);
    pagetest::g_tabs->DB = db_;
    services::tabs::CreateSplitInboxRequest req;
    req.GroupID = group_;
    req.Name = "Shopping";
    req.Query = "from:shop.example";
    auto made = pagetest::g_tabs->CreateSplitInbox(&req);
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return "";
    EXPECT_TRUE(pagetest::g_tabs->WaitForPasses(pagetest::kWait));
    return made->ID;
  }
  void Shop(int n) {
    for (int i = 0; i < n; ++i) {
      db::Msg m;
      m.id = "s" + std::to_string(i);
      m.thread_id = "t-s" + std::to_string(i);
      m.sender = "deals@shop.example";
      m.sender_name = "Shop";
      m.subject = "Sale " + std::to_string(i);
      m.ts = HoursAgo(2 + i);
      m.read = i > 0;
      Put(m);
    }
  }
};

// A bundle in a tab the user made shows its counts: the list comes first,
// the bundle's totals after it.
TEST_F(MadeTabTest, ABundleInAMadeTabShowsItsCount) {
  Shop(3);
  const std::string id = MakeShoppingTab();
  ASSERT_EQ(WaitForValue("SELECT COUNT(*) FROM emails WHERE split_inbox_id = ?", {id}, "3"), "3");
  Rule(account_, "deals@shop.example", "sender");
  StartPageOn(db_, group_);
  Json row = Until(R"JS(
    const b = [...document.querySelectorAll('nav.sidebar .place')]
      .find((p) => p.querySelector('.name')?.textContent === "Shopping");
    if (!b) return null;
    if (b.getAttribute('aria-current') !== 'page') b.click();
    const rows = [...document.querySelectorAll('.scroller .row')];
    const n = rows[0]?.querySelector('.n')?.textContent;
    return rows.length === 1 && n ? { n, unread: !!rows[0].querySelector('.dot') } : null;)JS");
  ASSERT_TRUE(row.is_object()) << row;
  EXPECT_EQ(row["n"], "3");
  EXPECT_EQ(row["unread"], true);
}

// Settings › Tabs sorts every account's mail again by the tabs as they
// stand: a message left in the wrong tab goes where its tab's rule says.
TEST_F(MadeTabTest, SortAllMailAgainPutsMailWhereTheTabsSay) {
  Shop(1);
  const std::string id = MakeShoppingTab();
  ASSERT_EQ(WaitForValue("SELECT split_inbox_id FROM emails WHERE id = 's0'", {}, id), id);
  Exec(nullptr, "UPDATE emails SET split_inbox_id = 'imbox' WHERE id = 's0'", {});
  // An account the sync server syncs: the sort runs no sync pass here
  // against the fixture's made-up mail server.
  Exec(nullptr, "UPDATE accounts SET cloud_mode = 1, is_active = 1 WHERE id = ?", {account_});
  OpenSettings("Tabs");
  ASSERT_EQ(Until("const b = byText('.sort-again button', 'Sort all mail again'); return b ? click(b) : null;"), true);
  Json said = Until("const d = document.querySelector('.sort-again .done'); return d ? d.textContent : null;");
  EXPECT_EQ(said.get<std::string>().rfind("Sorted 1 account: 1 message moved to another tab", 0), 0u) << said;
  EXPECT_EQ(Col("s0", "split_inbox_id"), id);
}

// Or only the chosen group's mail: its last 90 days at once, and the page
// says how many messages moved when that part is done; older mail follows,
// window by window.
TEST_F(MadeTabTest, SortThisGroupsMailAgainPutsItsMailWhereTheTabsSay) {
  Shop(1);
  db::Msg old;
  old.id = "s-old";
  old.thread_id = "t-s-old";
  old.sender = "deals@shop.example";
  old.sender_name = "Shop";
  old.subject = "Spring sale";
  old.ts = HoursAgo(24 * 120);
  old.read = true;
  Put(old);
  const std::string id = MakeShoppingTab();
  ASSERT_EQ(WaitForValue("SELECT split_inbox_id FROM emails WHERE id = 's0'", {}, id), id);
  Exec(nullptr, "UPDATE emails SET split_inbox_id = 'imbox' WHERE id IN ('s0', 's-old')", {});
  OpenSettings("Tabs");
  ASSERT_EQ(Until("const b = byText('.sort-again button', \"Sort this group's mail again\"); return b ? click(b) : null;"),
            true);
  Json said = Until("const d = document.querySelector('.sort-again .done'); return d ? d.textContent : null;");
  EXPECT_EQ(said, "Sorted this group's mail of the last 90 days: 1 message moved to another tab. Older mail follows.");
  EXPECT_EQ(Col("s0", "split_inbox_id"), id);
  EXPECT_EQ(WaitForValue("SELECT split_inbox_id FROM emails WHERE id = 's-old'", {}, id), id);
  EXPECT_EQ(Until("const b = byText('.sort-again button', \"Sort this group's mail again\"); return b && !b.disabled ? true : null;"),
            true);
}

TEST_F(SettingsPageTest, AnAccountsDetailsShowTheSyncServersCalendarPush) {
  auto hub = kestiva::testing::FakeHub::Start();
  ASSERT_OK(hub);
  (*hub)->Handle("GET", "/sync/status", [](const kestiva::testing::FakeHub::Request&) {
    kestiva::testing::FakeHub::Response r;
    r.body = R"({"accounts":[{"email":"ME@example.com","feedCursor":1,
      "calendarPush":{"mechanism":"graph_subscriptions","state":"partial","calendars":2,
                      "expiresAt":"2026-12-26T10:00:00Z","lastError":"Calendar: subscription refused"}}]})";
    return r;
  });
  db::Database& cd = *g_crossdevice_db;
  ASSERT_OK(db::SetAppSetting(cd, "crossdevice.server_url", (*hub)->BaseURL(), false));
  ASSERT_OK(db::SetAppSetting(cd, "crossdevice.access_token", (*hub)->token(), false));
  struct Forget {
    db::Database& cd;
    ~Forget() {
      Ignore(db::SetAppSetting(cd, "crossdevice.server_url", "", false));
      Ignore(db::SetAppSetting(cd, "crossdevice.access_token", "", false));
    }
  } forget{cd};
  OpenSettings("Accounts");
  ASSERT_EQ(Until(R"JS(
    const item = document.querySelector('li.account-item[aria-label="me@example.com"]');
    const details = item && byText("button", "Details", item);
    return details ? click(details) : null;)JS"),
            true);
  Json shown = Until(R"JS(
    const p = document.querySelector('li.account-item[aria-label="me@example.com"] .calendar-push');
    const e = p?.querySelector('.calendar-push-error');
    return p && p.querySelector('.calendar-push-state') ? [p.querySelector('.calendar-push-state').textContent,
                                                          e?.querySelector('p.error')?.textContent ?? '',
                                                          e?.querySelector('details code')?.textContent ?? ''] : null;)JS");
  ASSERT_TRUE(shown.is_array());
  EXPECT_EQ(shown[0].get<std::string>().rfind("Microsoft Graph subscriptions, on for some calendars, 2 calendars, expires ", 0),
            0u)
      << shown;
  // The sync server's failure in words, its own under "Details".
  EXPECT_EQ(shown[1], "The sync server's last try to follow these calendars failed. It tries again by itself.");
  EXPECT_EQ(shown[2], "Calendar: subscription refused");
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  // Folder selection and the history panel. The sync service itself is not
  // bound: the page would start sessions against the fixture's made-up
  // server.
  static services::sync::SyncService sync;
  static std::unique_ptr<services::sync::history::HistoryService> history;
  // The sync server's account status; without its address it asks nothing.
  static std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    sync.DB = initial;
    history = std::make_unique<services::sync::history::HistoryService>(sync);
    bound.history = history.get();
    crossdevice = std::make_shared<services::crossdevice::CrossDeviceSyncService>(initial, nullptr, nullptr);
    g_crossdevice_db = initial;
    bound.crossdevice = crossdevice.get();
  };
  extras.use_database = [](const std::shared_ptr<db::Database>& database) { sync.DB = database; };
  extras.shutdown = [] {
    history.reset();
    crossdevice.reset();
    g_crossdevice_db.reset();
  };
  return pagetest::RunPageTests("frontend_settings_test", std::move(extras));
}
