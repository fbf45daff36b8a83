// A desktop for the engine's tests: its own database with one group and
// one account, its metasync service and engine, and the landed services
// that publish and apply.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/base/assert_ok.h"

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/events/emitter.h"
#include "core/services/accounts/account_service.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/service.h"
#include "core/services/email/email_service.h"
#include "core/services/senders/preferences.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::crossdevice::testdesk {

using kestiva::testing::FakeHub;

// Waits in real time for a condition another thread makes true.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The same, for what another process (a real hub) does in its own time,
// up to an overall `limit`.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class DeskClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  void AdvanceMs(int64_t ms) { now_ += std::chrono::milliseconds(ms); }

 private:
  TimePoint now_ = std::chrono::system_clock::now();
};

class Recorder final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    seen_.push_back({name, payload});
  }
  bool IsAppFocused() const override { return false; }
  std::vector<std::pair<std::string, nlohmann::json>> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }
  int Count(const std::string& name) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [k, v] : seen_) n += k == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> seen_;
};

// One desktop: its database with one group and one account, its engine and
// the landed services that publish and apply.
struct Desktop {
  db::TestDir dir;
  std::shared_ptr<db::Database> db;
  int64_t group = 0, account = 0, inbox = 0;
  DeskClock clock;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<MetasyncService> metasync;
  std::shared_ptr<CrossDeviceSyncService> engine;
  std::shared_ptr<accounts::AccountService> accounts = std::make_shared<accounts::AccountService>();
  std::shared_ptr<tabs::SplitInboxService> tabs = std::make_shared<tabs::SplitInboxService>();
  email::EmailService mail;
  senders::SenderPreferenceService senders;
  std::unique_ptr<metasync::HTTPClient> records;

  void Open(const std::string& uuid, FakeHub& hub) {
    Open(uuid);
    records = std::make_unique<metasync::HTTPClient>(hub.BaseURL(), [&hub] { return hub.token(); });
  }

  // Without a records client of the test's own (a real hub).
  void Open(const std::string& uuid) {
    auto opened = db::OpenMailDatabase(dir.path());
    ASSERT_OK(opened);
    db = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db, ng);
    ASSERT_OK(g);
    group = g->ID;
    ASSERT_OK(db->Exec("UPDATE account_groups SET group_uuid = ? WHERE id = ?", {uuid, group}));
    account = AddAccount("me@example.com");
    auto f = db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                      {account});
    ASSERT_OK(f);
    inbox = f->last_insert_id;
    ASSERT_OK(db::SetUserSetting(*db, "global", "crossdevice_sync.enabled", "1"));
    ASSERT_OK(db::SetUserSetting(*db, "cloud_group", uuid, "1"));

    metasync = std::make_shared<MetasyncService>(db, &clock);
    engine = std::make_shared<CrossDeviceSyncService>(db, metasync, events);
    accounts->DB = db;
    accounts->Events = events;
    accounts->Metasync = metasync;
    engine->Accounts = accounts.get();
    tabs->DB = db;
    tabs->Events = events;
    tabs->Metasync = metasync;
    engine->ApplySplitInboxDef = [t = tabs](const std::string& id, const std::string& p, bool deleted) {
      return t->ApplySyncedDef(id, p, deleted);
    };
    mail.DB = db;
    mail.Metasync = metasync;
    senders.DB = db;
    senders.Events = events;
    senders.Metasync = metasync;
  }

  int64_t AddAccount(const std::string& address) {
    db::NewAccount a;
    a.GroupID = group;
    a.Email = address;
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto r = db::CreateAccount(*db, a);
    EXPECT_OK(r);
    if (!r) return 0;
    EXPECT_OK(db::SetAccountCrossDeviceSync(*db, r->ID, true));
    return r->ID;
  }

  CrossDeviceSyncService::SyncResult Exchange() {
    auto got = engine->exchangeRecords(Context(), *records);
    EXPECT_OK(got);
    return got ? *got : CrossDeviceSyncService::SyncResult{};
  }

  std::string One(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db->QueryRow(sql, args);
    return r.ok() && r.size() > 0 && !r.IsNull(0) ? r.Text(0) : "";
  }
};

}  // namespace kestiva::services::crossdevice::testdesk
