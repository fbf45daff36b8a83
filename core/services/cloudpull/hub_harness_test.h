// The hub of the cloud-mode tests, in process: the hub's real mail routes
// on a loopback listener over the real per-user engine, whose user database
// the tests seed with rows; and the desktop beside it (its own database, a
// cloud-mode account and a recording hub client), so that every answer the
// puller reads is the hub's real wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/hubclient/cloud_host.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/testing/fakes.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/hubmail/mail_engine.h"
#include "testing/tempdir.h"

namespace kestiva::services::cloudpull::testhub {

inline constexpr char kToken[] = "cloudpull-local-token";
inline constexpr char kMe[] = "me@example.com";

// The hub: engine, mail adapter and HTTP surface.
class Hub {
 public:
  // `engine_routes`: the routes that need the engine itself (uploads) are
  // served too.
  explicit Hub(bool engine_routes = false) {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "cloudpull-test-master-key", 0);
    engine_ = std::make_unique<server::cloudsync::Engine>(&store_, &sealer_, dir_.path(), &clock_);
    server::cloudsync::AttachCalendar(*engine_);
    server::cloudsync::AttachReplay(*engine_);  // the hub calendar and the replay NewEngine gives an engine
    mail_ = server::hubmail::New(*engine_);
    http_.configure = [this, engine_routes](server::api::Server& s) {
      s.Mail = mail_.get();
      if (engine_routes) s.Engine = engine_.get();
    };
    http_.Restart();
    user_ = http_.server().LocalUserID;
  }
  ~Hub() {
    http_.Stop();
    engine_->Shutdown();
  }

  std::string url() const { return http_.url(); }
  server::api::TestHub& http() { return http_; }
  server::cloudsync::testing::FakeHubStore& store() { return store_; }
  const std::string& user() const { return user_; }

  // The user's hub database, with the account (made on first use).
  db::Database& UserDB() { return *us()->db; }
  int64_t Account(const std::string& address = kMe) {
    auto it = accounts_.find(address);
    if (it != accounts_.end()) return it->second;
    server::cloudsync::StandinCredential c;
    c.AccountEmail = address;
    c.Provider = "imap";
    c.AuthType = "password";
    auto row = us()->ensureAccount(c);
    EXPECT_OK(row);
    return accounts_[address] = row ? row->ID : 0;
  }
  int64_t Folder(int64_t account, const std::string& name, const std::string& type) {
    db::Row r = UserDB().QueryRow("SELECT id FROM folders WHERE account_id = ? AND remote_name = ?", {account, name});
    if (r.ok()) return r.Int64(0);
    auto f = UserDB().Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)",
                           {account, name, type});
    EXPECT_OK(f);
    return f ? f->last_insert_id : 0;
  }

  struct Msg {
    std::string message_id;
    std::string timestamp = "2026-12-01T10:00:00Z";
    std::string subject = "Hello";
    std::string sender = "ann@example.org";
    bool read = false;
    std::string plain = {};
  };
  // Stores provider copies (uid > 0) in one transaction; each gets the next
  // feed sequence number.
  void Put(int64_t account, int64_t folder, const std::vector<Msg>& msgs) {
    ASSERT_OK(UserDB().WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (const auto& m : msgs) {
        const std::string id = "h" + std::to_string(++next_id_);
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, is_read, folder_name) VALUES (?, ?, ?, ?, ?, 'Ann', ?, ?, '', ?, ?, "
            "(SELECT remote_name FROM folders WHERE id = ?))",
            {id, account, folder, next_id_, m.message_id, m.sender, m.subject, m.timestamp, m.read ? 1 : 0, folder});
        if (!r) return r.error();
        if (!m.plain.empty()) {
          auto b = tx.Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, NULL)",
                           {id, m.plain});
          if (!b) return b.error();
        }
      }
      return {};
    }));
  }
  // `n` messages "<prefix-i@hub>", i = 0 … n-1, oldest first.
  void PutMany(int64_t account, int64_t folder, int n, const std::string& prefix) {
    std::vector<Msg> msgs;
    for (int i = 0; i < n; ++i) {
      Msg m;
      m.message_id = "<" + prefix + "-" + std::to_string(i) + "@hub>";
      msgs.push_back(m);
    }
    Put(account, folder, msgs);
  }
  server::cloudsync::Engine& engine() { return *engine_; }
  // The engine's clock: the hub's retries and failure reports wait on it.
  FakeClock& clock() { return clock_; }
  // The user's per-user state (made on first use).
  std::shared_ptr<server::cloudsync::userSync> us() {
    auto got = engine_->getUserSync(user_);
    EXPECT_OK(got);
    return got ? *got : nullptr;
  }
  // The user's group data key, escrowed as a device would.
  void SetUserKey(const std::string& key) {
    auto sealed = sealer_.Seal(server::cloudsync::UserKeyPlace(user_), key);
    ASSERT_OK(sealed);
    store_.SetUserKey(user_, *sealed);
  }

  // Soft-deletes the hub's copy (a tombstone in the feed).
  void Delete(int64_t account, const std::string& message_id) {
    ASSERT_OK(UserDB().Exec("UPDATE emails SET is_deleted = 1 WHERE account_id = ? AND message_id = ?",
                            {account, message_id}));
  }

 private:
  server::cloudsync::testing::FakeHubStore store_;
  server::cloudsync::testing::FakeSealer sealer_;
  kestiva::testing::TempDir dir_{"cloudpull-hub"};
  FakeClock clock_;
  std::unique_ptr<server::cloudsync::Engine> engine_;
  std::unique_ptr<server::api::HubMailEngine> mail_;
  server::api::TestHub http_{server::api::HubOptions{.local_token = kToken}};
  std::string user_;
  std::map<std::string, int64_t> accounts_;
  int64_t next_id_ = 0;
};

// The desktop's hub client as the puller sees it, recording what it is
// told: the page's events and the reach errors.
class RecordingHost final : public hubclient::CloudHost {
 public:
  RecordingHost(std::shared_ptr<db::Database> db, std::string url) : db_(std::move(db)), url_(std::move(url)) {}

  std::string BaseURL() override { return url_; }
  std::string Bearer() override { return bearer; }
  Error Renew(const Context&, const std::string&) override { return Error::New("no refresh here"); }
  bool SyncEnabled() override { return enabled.load(); }
  Result<std::string> AccountAddress(int64_t) override { return std::string(kMe); }
  void SetReachable(const Error&) override {}
  bool Reachable() override { return true; }
  void WakeSync() override {}
  bool DropStreamIfSilentFor(Duration) override { return false; }

  std::shared_ptr<hubclient::HubRequester> Requester() override {
    std::call_once(once_, [this] {
      requester_ = std::make_shared<hubclient::HubRequester>(std::shared_ptr<hubclient::HubSession>(std::shared_ptr<void>(), this));
    });
    return requester_;
  }
  void setReachErr(const Error& err) override {
    std::lock_guard lk(mu_);
    reach_errors.push_back(err ? err.Message() : "");
  }
  bool streamLive() override { return live.load(); }
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events.push_back({name, payload});
  }
  std::optional<std::string> dek() override { return data_key; }
  bool TakeUserPull() override { return user_pull.exchange(false); }
  Result<std::map<std::string, int64_t>> HubFeedHeads(const Context&) override {
    status_calls.fetch_add(1);
    std::lock_guard lk(mu_);
    return heads;
  }
  Result<int64_t> DrainReadyPendingMetadata(const Context& ctx) override {
    return crossdevice::DrainReadyPendingMetadataCtx(ctx, *db_);
  }

  // The events of one name, in order.
  std::vector<nlohmann::json> Events(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  std::string bearer = kToken;
  std::optional<std::string> data_key;  // set before the first request
  std::atomic<bool> enabled{true};
  std::atomic<bool> live{false};
  std::atomic<bool> user_pull{false};
  std::atomic<int> status_calls{0};
  std::map<std::string, int64_t> heads;  // guarded by mu_
  std::vector<std::pair<std::string, nlohmann::json>> events;  // guarded by mu_
  std::vector<std::string> reach_errors;  // guarded by mu_

 private:
  std::shared_ptr<db::Database> db_;
  std::string url_;
  std::once_flag once_;
  std::shared_ptr<hubclient::HubRequester> requester_;
  std::mutex mu_;
};

// The desktop: its database with one cloud-mode account, the recording
// host pointed at the hub, and the puller over both.
struct Desk {
  db::TestDir dir;
  std::shared_ptr<db::Database> db;
  int64_t group = 0, account = 0;
  std::shared_ptr<RecordingHost> host;
  std::unique_ptr<CloudPuller> puller;

  void Open(const std::string& hub_url) {
    auto opened = db::OpenMailDatabase(dir.path());
    ASSERT_OK(opened);
    db = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db, ng);
    ASSERT_OK(g);
    group = g->ID;
    account = AddAccount(kMe);
    ASSERT_OK(db::SetUserSetting(*db, "global", "crossdevice_sync.enabled", "1"));
    host = std::make_shared<RecordingHost>(db, hub_url);
    puller = std::make_unique<CloudPuller>(db, host);
    // Tests do not wait between chunks.
    puller->Pace = [](const Context& ctx) { return !ctx.Done(); };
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
    EXPECT_OK(db->Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {r->ID}));
    return r->ID;
  }
  db::Account Acct(int64_t id = 0) {
    auto a = db::GetAccount(*db, id ? id : account);
    EXPECT_OK(a);
    return a ? *a : db::Account{};
  }

  std::string One(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db->QueryRow(sql, args);
    return r.ok() && r.size() > 0 && !r.IsNull(0) ? r.Text(0) : "";
  }
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db->QueryRow(sql, args);
    return r.ok() ? r.Int64(0) : -1;
  }
  std::string Setting(const std::string& key) {
    auto v = db::GetAppSetting(*db, key);
    return v ? v->value : "";
  }
};

}  // namespace kestiva::services::cloudpull::testhub
