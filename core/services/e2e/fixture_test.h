// The desktop's services over a mail database on disk, wired as the program
// wires them, for end-to-end tests of OAuth accounts against the loopback
// fakes: the account service's browser sign-in (the OAuth fake stores the
// grant), onboarding and the live sessions of the sync engine with ingest,
// the connection pool, the operations queue with its drainer, mailbox
// actions and the send pipeline. Providers come from the provider factory,
// built from the stored grant; nothing reaches an executor but the drainer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "core/services/accounts/account_service.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/bodies.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/send/send.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/sync/history/history.h"
#include "testing/fake_oauth/fake_oauth.h"

namespace kestiva::services::e2e {

using namespace std::chrono_literals;
using sync::testing::Eventually;

// A Date header's value for a moment in the last hour, so that every
// message falls inside the first sync's window.
inline std::string RecentMailDate() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

class SignedInAccountTest : public db::StoreTest {
 protected:
  static void SetUpTestSuite() {
    // Before any thread runs: setenv may move the environment while
    // another thread's getenv reads it (the store's threads start with it).
    ::setenv("KESTIVA_DOTENV_PATH", "/nonexistent/kestiva.env", 1);
    ingest::InstallStoreHooks();
  }
  void SetUp() override {
    StoreTest::SetUp();
    oauth::ResetDotenvForTesting();
    netguard::SetAllowPrivateForTesting(true);
    auto f = kestiva::testing::FakeOAuthServer::Start();
    ASSERT_OK(f);
    oauth_ = std::move(*f);
    oauth::Settings s;
    s.endpoints.google_auth_url = oauth_->GoogleAuthURL();
    s.endpoints.google_token_url = oauth_->GoogleTokenURL();
    s.endpoints.google_profile_url = oauth_->GoogleProfileURL();
    s.endpoints.microsoft_auth_url = oauth_->MicrosoftAuthURL();
    s.endpoints.microsoft_token_url = oauth_->MicrosoftTokenURL();
    s.endpoints.graph_me_url = oauth_->GraphMeURL();
    s.sign_in_timeout = 30s;
    oauth::SetSettings(s);

    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(db(), g);
    ASSERT_OK(group);
    group_ = group->ID;
    std::string data = dir_.path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

    pool_ = sync::ConnPool::NewConnPool(db_);
    ingest::Options io;
    io.db = db_;
    ingest_ = ingest::NewIngestService(std::move(io));
    sync_ = std::make_unique<sync::SyncService>();
    sync_->DB = db_;
    sync_->Events = events_;
    sync_->Pool = pool_;
    sync_->Ingest = ingest_;
    history_ = std::make_unique<sync::history::HistoryService>(*sync_);
    history_->Ingest = ingest_;

    accounts_.DB = db_;
    accounts_.Events = events_;
    accounts_.Sync = std::make_shared<sync::history::HistorySyncControl>(*sync_, *history_);
    // The browser: through the consent screen to the loopback callback.
    accounts_.Opener = [this](const std::string& url) {
      auto page = oauth_->PlayBrowser(url);
      return page ? Error() : page.error();
    };

    operations::ServiceOptions ops;
    ops.DB = db_;
    ops.Pool = pool_;
    ops.Files = operations::Outbox::InDir(data);
    ops_ = std::make_shared<operations::OperationsService>(std::move(ops));
    ops_->SetEvents(events_.get());
    drainer_ = operations::OperationDrainer::New(ops_);
    ops_->SetDrainer(drainer_);
    drainer_->Start(Context());

    send::Options so;
    so.db = db_;
    so.ops = ops_;
    so.events = events_.get();
    send_ = std::make_unique<send::SendService>(std::move(so));
    mailbox::Options mo;
    mo.db = db_;
    mo.events = events_.get();
    mo.pool = pool_;
    mo.wake_drainer = [d = drainer_] { d->Wake(); };
    mailbox_ = std::make_shared<mailbox::MailboxActions>(std::move(mo));
  }

  void TearDown() override {
    // In the program's order: the queue first, then the sessions, the pool
    // and the store.
    if (drainer_) drainer_->Stop();
    if (sync_) sync_->Shutdown(30s);
    mailbox_.reset();
    send_.reset();
    history_.reset();
    sync_.reset();
    if (pool_) pool_->Close();
    if (oauth_) oauth_->JoinBrowsers();
    oauth_.reset();
    oauth::SetSettings(oauth::Settings());
    netguard::SetAllowPrivateForTesting(false);
    StoreTest::TearDown();
  }

  // Adds the account as the page does: the browser sign-in, then the first
  // sync, which bootstraps the folders, seeds them and starts the session.
  Result<int64_t> SignInAndOnboard(bool microsoft, const std::string& address) {
    auto a = microsoft ? accounts_.StartMicrosoftOAuth(address, group_) : accounts_.StartGoogleOAuth(address, group_);
    if (!a) return Fail(a.error());
    account_ = a->ID;
    auto init = history_->InitializeAccountSync(account_);
    if (!init) return Fail(init.error());
    return account_;
  }

  // Access tokens the OAuth fake issued and still honours: what the mail
  // fakes accept.
  std::function<bool(const std::string&)> IssuedTokens() { return oauth_->AccessTokenCheck(); }

  // Live rows of the account in its folder of that type.
  int64_t Rows(const std::string& folder_type, const std::string& where = "1") {
    return Count(
        "SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
        "f.folder_type = ? AND e.is_deleted = 0 AND " +
            where,
        {account_, folder_type});
  }
  std::string InboxEmailID(const std::string& subject) {
    db::Row r = db().QueryRow(
        "SELECT e.id FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
        "f.folder_type = 'inbox' AND e.is_deleted = 0 AND e.subject = ?",
        {account_, subject});
    return r.ok() ? r.Text(0) : "";
  }
  std::string Cursor() {
    auto c = db::GetGmailHistoryCursor(db(), account_);
    return c ? *c : "";
  }
  // Asks the session for its first reconcile, which walks the folders and
  // takes a change cursor, and waits until it has finished. It is asked for
  // once: a second request during the walk would run a delta inside it and
  // mark the session reconciled before the walk ends. From then on changes
  // reach the store through the provider's change feed.
  ::testing::AssertionResult FirstReconcileDone() {
    auto session = sync_->session(account_);
    if (!session) return ::testing::AssertionFailure() << "the account has no sync session";
    session->TriggerReconcile();
    if (Eventually([&] { return session->Snapshot().LastReconciledAt.has_value() && !Cursor().empty(); }, 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited 60 s for the first reconcile: "
                                         << (session->Snapshot().LastReconciledAt ? "reconciled" : "not reconciled")
                                         << ", change cursor \"" << Cursor() << "\"";
  }
  // Asks the account's session for a reconcile, as a push notice does,
  // until `cond` holds.
  bool ReconcileUntil(const std::function<bool()>& cond) {
    return Eventually(
        [&] {
          if (auto s = sync_->session(account_)) s->TriggerReconcile();
          return cond();
        },
        60s);
  }
  // Every queued change of the account has been confirmed by the drainer.
  ::testing::AssertionResult QueueSettled() {
    if (Eventually(
            [&] {
              return Count("SELECT COUNT(*) FROM operations WHERE account_id = ? AND state != 'confirmed'",
                           {account_}) == 0;
            },
            60s)) {
      return ::testing::AssertionSuccess();
    }
    db::Row r = db().QueryRow(
        "SELECT group_concat(kind || ' ' || state || ' after ' || attempts || ' tries: ' || last_error, '; ') FROM "
        "operations WHERE account_id = ? AND state != 'confirmed'",
        {account_});
    return ::testing::AssertionFailure() << "waited 60 s for the queued changes to be confirmed; still open: "
                                         << (r.ok() && !r.IsNull(0) ? r.Text(0) : "?");
  }

  std::unique_ptr<kestiva::testing::FakeOAuthServer> oauth_;
  std::shared_ptr<sync::testing::RecordingEmitter> events_ = std::make_shared<sync::testing::RecordingEmitter>();
  int64_t group_ = 0;
  int64_t account_ = 0;
  std::shared_ptr<sync::ConnPool> pool_;
  std::shared_ptr<ingest::IngestService> ingest_;
  std::unique_ptr<sync::SyncService> sync_;
  std::unique_ptr<sync::history::HistoryService> history_;
  accounts::AccountService accounts_;
  std::shared_ptr<operations::OperationsService> ops_;
  std::shared_ptr<operations::OperationDrainer> drainer_;
  std::unique_ptr<send::SendService> send_;
  std::shared_ptr<mailbox::MailboxActions> mailbox_;
};

}  // namespace kestiva::services::e2e
