// Cloud mode in the real window (see page_harness.h): an account the sync
// server syncs, against the hub's real mail routes on loopback over a
// scripted mail engine. The set-up line follows the server's download and
// goes when it is complete; "Load older mail" at the end of the list brings
// the server's older messages into it; the server's dead sign-in shows the
// re-sign-in prompt; a folder switched off in the settings stops at the
// server too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/service.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/api/mail_fake_engine_test.h"
#include "desktop/internal/views/views.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::Until;
using services::crossdevice::CrossDeviceSyncService;

constexpr char kToken[] = "cloud-page-local-token";
constexpr char kMe[] = "me@example.com";

// The hub, and the desktop's services over the page's database (the one
// the page first loads: the cross-device service keeps its database).
struct World {
  server::api::FakeMailEngine engine;
  server::api::TestHub hub{server::api::HubOptions{.local_token = kToken}};
  std::string user;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<CrossDeviceSyncService> service;
  services::sync::SyncService sync;
  std::unique_ptr<services::sync::history::HistoryService> history;
  FakeClock clock{std::chrono::system_clock::now()};
};
World* g_world = nullptr;

// Waits until the set-up line ("" when it is gone) satisfies `want`. The
// line comes from a cache that asks the hub again only once half a minute
// has passed on its clock, so one refresh lost on a loaded machine would
// hold a stale line for good: while the line is not yet right, the wait
// moves that clock on and the page's next poll asks again.
bool LineSettles(World& w, const std::function<bool(const std::string&)>& want) {
  return pagetest::Eventually([&] {
    auto got = pagetest::Eval("const p = document.querySelector('.cloud-setup'); return p ? p.textContent : '';",
                              std::chrono::seconds(5));
    if (got && got->is_string() && want(got->get<std::string>())) return true;
    w.clock.Advance(std::chrono::seconds(31));
    return false;
  });
}

server::api::AccountDownloadProgress Progress(int64_t count, bool complete) {
  server::api::AccountDownloadProgress p;
  p.Email = kMe;
  p.ServerMessageCount = count;
  p.Complete = complete;
  return p;
}

// The desktop: one account in cloud mode with one message mirrored, signed
// in to the hub. Returns the group and the account.
std::pair<int64_t, int64_t> CloudAccount(World& w) {
  db::Database& d = *w.db;
  db::NewAccountGroup ng;
  ng.Name = "Personal";
  auto g = db::CreateAccountGroup(d, ng);
  EXPECT_OK(g);
  db::NewAccount na;
  na.GroupID = g->ID;
  na.Email = kMe;
  na.Provider = "imap";
  na.IMAPHost = "imap.example.com";
  na.IMAPPort = 993;
  auto acct = db::CreateAccount(d, na);
  EXPECT_OK(acct);
  const int64_t id = acct->ID;
  EXPECT_OK(d.Exec("UPDATE accounts SET cloud_mode = 1, setup_completed = 1 WHERE id = ?", {id}));
  auto inbox = d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {id});
  EXPECT_OK(inbox);
  EXPECT_OK(d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Newsletters', NULL)", {id}));
  EXPECT_OK(d.Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp, effective_ts, split_inbox_id, thread_id) VALUES ('here', ?, ?, -1, '<here@x>', 'Ann', "
      "'ann@example.com', 'A note from today', '', '2026-12-19T08:00:00Z', '2026-12-19T08:00:00Z', 'imbox', "
      "'<here@x>')",
      {id, inbox->last_insert_id}));
  EXPECT_OK(db::SetUserSetting(d, "global", "crossdevice_sync.enabled", "1"));
  EXPECT_OK(w.service->SetServerURL(w.hub.url()));
  EXPECT_OK(w.service->storeTokens(kToken, ""));
  return {g->ID, id};
}

TEST(CloudModePageTest, SetUpOlderMailSignInAndFoldersAsTheUserSeesThem) {
  World& w = *g_world;
  db::Database& d = *w.db;
  auto [group, id] = CloudAccount(w);
  // The mirror's newest-first split left everything below this to fetch.
  ASSERT_OK(db::SetAppSetting(d, services::cloudpull::BackfillHighKey(id), "1000000", false));

  // The hub: three older messages, and a download still running.
  const int64_t hub_account = w.engine.AddAccount(w.user, kMe);
  w.engine.AddFolder(w.user, hub_account, "Newsletters", "");
  for (int i = 1; i <= 3; ++i) {
    server::api::FakeMsg m;
    m.id = "old" + std::to_string(i);
    m.account = hub_account;
    m.message_id = "<old-" + std::to_string(i) + "@x>";
    m.timestamp = "2024-0" + std::to_string(i) + "-01T00:00:00Z";
    w.engine.Put(w.user, m);
    ASSERT_OK(w.engine.DB(w.user).Exec("UPDATE emails SET subject = ?, split_inbox_id = 'imbox' WHERE id = ?",
                                       {"Old letter " + std::to_string(i), m.id}));
  }
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.progress = {Progress(4, false)};
  }

  StartPageOn(w.db, group);
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) {
    return line.find("0 of 1 account ready, 1 of 4 messages") != std::string::npos;
  }));

  // Older mail at the end of the list.
  ASSERT_EQ(Until(pagetest::kRowBy + "return rowBy('A note from today') ? true : null;"), true);
  ASSERT_EQ(Until("const b = byText('.load-older button', 'Load older mail'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until(pagetest::kRowBy + "return ['Old letter 1', 'Old letter 2', 'Old letter 3'].every(rowBy) ? true : null;"),
            true);
  EXPECT_EQ(Until("const n = document.querySelector('.load-older [role=status]');"
                  "return n && !document.querySelector('.load-older button') ? n.textContent : null;"),
            "Loaded 3 older messages.");

  // The download completes: the line goes once the cache has turned over.
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.progress = {Progress(4, true)};
  }
  w.clock.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) { return line.empty(); }));

  // The server's sign-in dies: the next feed page says so.
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.live[kMe] = server::api::AccountConnection{"auth_error", "invalid credentials"};
  }
  w.service->Cloud->pullCloudMailCycle(Context::Background());
  EXPECT_EQ(Until("const f = document.querySelector('form.resignin [role=alert]'); return f ? f.textContent : null;"),
            "Your sync server can't sign in to me@example.com: The IMAP server no longer accepts the password of this "
            "account. If it was changed, sign in again with the new one.");
  EXPECT_EQ(Until("const f = document.querySelector('form.resignin');"
                  "return f && byText('button', 'Sign in again', f) ? true : null;"),
            true);

  // The server signs in again (its password was mended from another
  // device): the prompt goes at the next feed page.
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.live[kMe] = server::api::AccountConnection{"push", ""};
  }
  w.service->Cloud->pullCloudMailCycle(Context::Background());
  EXPECT_EQ(Until("return document.querySelector('form.resignin') ? null : true;"), true);

  // A folder switched off here stops at the server.
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Folders and history'); return b ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.cloud-folders') ? true : null;"), true);
  ASSERT_EQ(Until("const l = [...document.querySelectorAll('.folder-list li')]"
                  "  .find((li) => li.textContent.includes('Newsletters'));"
                  "const i = l && l.querySelector('input[type=checkbox]');"
                  "return i && i.checked && !i.disabled ? click(i) : null;"),
            true);
  EXPECT_TRUE(pagetest::Settles(
      "the hub's Newsletters folder left out of the sync",
      [&] {
        db::Row r = w.engine.DB(w.user).QueryRow(
            "SELECT is_excluded FROM folders WHERE account_id = ? AND remote_name = 'Newsletters'", {hub_account});
        return r.ok() ? r.Int64(0) : -1;
      },
      1));
}


// The hub's connections to the mail server all fail: the top line says so
// in words, with the hub's own text under Details, instead of a download
// that stands still; once the hub gets the mail again the download line is
// back.
TEST(CloudModePageTest, WhenTheHubCannotReachTheMailServerTheTopLineSaysSo) {
  World& w = *g_world;
  auto [group, id] = CloudAccount(w);
  w.engine.AddAccount(w.user, kMe);
  const std::string refused = "dial tcp 192.0.2.7:993: connect: connection refused";
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.progress = {Progress(1085, false)};
    w.engine.live[kMe] = server::api::AccountConnection{"error", refused};
    w.engine.health[kMe] = server::api::Health("network", refused);
  }
  StartPageOn(w.db, group);
  w.service->Cloud->pullCloudMailCycle(Context::Background());
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) {
    return line.find("Your sync server can't get the mail of me@example.com.") != std::string::npos &&
           line.find("Nothing answers at the IMAP server and port.") != std::string::npos &&
           line.find("downloading") == std::string::npos;
  }));
  EXPECT_EQ(Until("const d = document.querySelector('.hub-problem[role=alert] details code');"
                  "return d ? d.textContent : null;"),
            refused);

  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.live[kMe] = server::api::AccountConnection{"push", ""};
    w.engine.health[kMe] = server::api::Health("ok", "");
  }
  w.service->Cloud->pullCloudMailCycle(Context::Background());
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) {
    return line.find("0 of 1 account ready, 1 of 1,085 messages") != std::string::npos;
  }));
}

// This computer holds all the hub has and more (its own sends, drafts):
// the line never counts more than all, and when the hub's fetch of older
// mail gave up it says so instead of standing still.
TEST(CloudModePageTest, TheTopLineNeverCountsMoreThanAllAndSaysWhenOlderMailStopped) {
  World& w = *g_world;
  auto [group, id] = CloudAccount(w);
  w.engine.AddAccount(w.user, kMe);
  {
    std::lock_guard lk(w.engine.script_mu);
    // One message here that the hub does not count (this computer's own).
    w.engine.progress = {Progress(1, false)};
    w.engine.live[kMe] = server::api::AccountConnection{"push", ""};
    w.engine.health[kMe] = server::api::Health("ok", "");
  }
  StartPageOn(w.db, group);
  ASSERT_OK(w.db->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp, effective_ts, split_inbox_id, thread_id) SELECT 'mine', account_id, folder_id, -2, '<mine@x>', "
      "'Me', 'me@example.com', 'Sent from here', '', timestamp, effective_ts, split_inbox_id, '<mine@x>' FROM emails "
      "WHERE id = 'here'"));
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) {
    return line.find("Your sync server is fetching older mail: 0 of 1 account ready, 1 message on this computer so "
                     "far") != std::string::npos;
  }));
  EXPECT_EQ(Until("const p = document.querySelector('.cloud-setup'); return p ? / of 1 messages/.test(p.textContent) "
                  ": null;"),
            false);

  const std::string stalled =
      "180d: window 180d incomplete and not advancing (3 folders seeded, 1604 rows, no floor movement)";
  {
    std::lock_guard lk(w.engine.script_mu);
    auto p = Progress(1604, false);
    p.BackfillError = stalled;
    w.engine.progress = {p};
  }
  EXPECT_TRUE(LineSettles(w, [](const std::string& line) {
    return line.find("Your sync server stopped fetching older mail of me@example.com: it made no progress after "
                     "several tries.") != std::string::npos &&
           line.find("downloading") == std::string::npos;
  }));
  EXPECT_EQ(Until("const d = document.querySelector('.hub-problem[role=alert] details code');"
                  "return d ? d.textContent : null;"),
            stalled);
  pagetest::Snapshot("cloud-top-line-older-mail-stopped");
  {
    std::lock_guard lk(w.engine.script_mu);
    w.engine.progress = {Progress(4, true)};
  }
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static World world;
  g_world = &world;
  world.hub.configure = [](server::api::Server& s) { s.Mail = &g_world->engine; };
  world.hub.Restart();
  world.user = world.hub.server().LocalUserID;
  {
    std::lock_guard lk(world.engine.script_mu);
    world.engine.progress_user = world.user;
  }
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    World& w = *g_world;
    w.db = initial;
    w.service = std::make_shared<CrossDeviceSyncService>(initial, nullptr, std::make_shared<pagetest::ToPage>());
    auto& cloud = *w.service->Cloud;
    cloud.clock = &w.clock;
    cloud.Pace = [](const Context& ctx) { return !ctx.Done(); };
    // The program's flusher rebuilds dirty views within a second; here at once.
    cloud.MarkDirtyForAccount = [](int64_t) { pagetest::g_views->RefreshAll(Context::Background()); };
    w.sync.DB = initial;
    w.history = std::make_unique<services::sync::history::HistoryService>(w.sync);
    w.history->PostFolderExcluded = [](const std::string& address, const std::string& folder, bool excluded,
                                       bool delete_local) {
      return g_world->service->Cloud->PostFolderExcluded(address, folder, excluded, delete_local);
    };
    bound.crossdevice = w.service.get();
    bound.history = w.history.get();
  };
  extras.shutdown = [] {
    g_world->history.reset();
    g_world->service.reset();
    g_world->hub.Stop();
  };
  return pagetest::RunPageTests("frontend_cloudmode_test", std::move(extras));
}
