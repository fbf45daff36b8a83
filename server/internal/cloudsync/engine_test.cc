// The engine's per-user state, account rows, providers, rotated tokens,
// operation events and health incidents, without a mail server.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/base/log_capture.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/operations/operations.h"
#include "core/events/emitter.h"
#include "core/services/operations/drainer.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace {

namespace fs = std::filesystem;

StandinCredential Password(const std::string& address) {
  StandinCredential c;
  c.AccountEmail = address;
  c.Provider = "imap";
  c.AuthType = "password";
  c.IMAPHost = "127.0.0.1";
  c.IMAPPort = 1;
  return c;
}

class UserStateTest : public EngineTest {
 protected:
  void SetUp() override { MakeEngine(true); }
};

TEST_F(UserStateTest, OnlyPlainUserIDsFormPaths) {
  // A directory beside the mail root that a bad id could reach.
  fs::create_directories(dir_.path() + "/mail/victim");
  fs::create_directories(dir_.path() + "/outside");
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a/b", "a b", "..", "../outside", std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    Error err = engine_->PurgeUser(bad);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("invalid user id"), std::string::npos) << err.Message();
    EXPECT_FALSE(engine_->getUserSync(bad)) << "no path is formed from it either";
  }
  EXPECT_TRUE(fs::exists(dir_.path() + "/outside"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/mail/victim"));
  // A valid id of a user that is not loaded still loses its mail.
  EXPECT_OK(engine_->PurgeUser("victim"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/mail/victim"));
  EXPECT_TRUE(ValidUserID(std::string(64, 'Z')));
  EXPECT_TRUE(ValidUserID("u_1-x"));
}

TEST_F(UserStateTest, ConcurrentFirstRequestsShareOneOpenAndStopReopens) {
  std::vector<std::shared_ptr<userSync>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = engine_->getUserSync("u1");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g.get(), got[0].get());
  }
  EXPECT_EQ((fs::status(dir_.path() + "/mail/u1").permissions() & fs::perms::all), fs::perms::owner_all);
  ASSERT_OK(got[0]->ensureAccount(Password("a@example.com")));
  got.clear();

  engine_->StopUser("u1");
  engine_->StopUser("u1");  // twice is harmless
  EXPECT_FALSE(engine_->loadedUser("u1"));
  auto again = engine_->getUserSync("u1");
  ASSERT_OK(again);
  auto acc = db::GetAccountByEmail(*(*again)->db, "a@example.com");
  EXPECT_OK(acc) << "the same database is opened again";
}

// A user loaded again while its engine is still stopping (its queue
// flushing what failed, a send being heard out) opens its database only
// once the old engine has closed it: two engines never run one user's
// queue, whose start would take the rows the old one still runs.
TEST_F(UserStateTest, AUserLoadedAgainWhileItStopsWaitsForTheStopToEnd) {
  auto first = engine_->getUserSync("u1");
  ASSERT_OK(first);
  std::shared_ptr<db::Database> old_db = (*first)->db;
  auto row = (*first)->ensureAccount(Password("a@example.com"));
  ASSERT_OK(row);
  db::Operation op;
  op.EmailID = "m1";
  op.AccountID = row->ID;
  op.Kind = "frobnicate";
  op.Payload = "{}";
  ASSERT_OK(db::AppendOperation(*old_db, op));
  (*first)->drainer->Wake();
  ASSERT_TRUE(Eventually([&] {
    db::Row r = old_db->QueryRow("SELECT state FROM operations WHERE email_id = 'm1'");
    return r.ok() && r.Text(0) == "failed";
  }));

  // The stop is held where its queue reports that failure.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false, held = false, release = false, loaded = false;
  std::optional<bool> old_open_at_load;
  store_.OnEvent = [&](const HubEvent& e) {
    if (e.Kind != "triage_op_failed") return;
    std::unique_lock lk(mu);
    if (!stopping) return;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  engine_->configureUser = [&](userSync&) {
    std::lock_guard lk(mu);
    old_open_at_load = old_db->QueryRow("SELECT 1").ok();
    loaded = true;
    cv.notify_all();
  };
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  std::thread stop([&] { engine_->StopUser("u1"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return held; })) << "the stop never reported";
  }
  std::thread load([&] { EXPECT_OK(engine_->getUserSync("u1")); });
  {
    // The load either runs now, beside the stop (the fault), or waits for
    // it; given a while to show the fault, the stop then goes on.
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return loaded; });
    release = true;
    cv.notify_all();
  }
  stop.join();
  load.join();
  ASSERT_TRUE(old_open_at_load.has_value());
  EXPECT_FALSE(*old_open_at_load) << "loaded again while the old engine still had the database open";
  store_.OnEvent = nullptr;
}

// Many first requests at once: a few users open their databases at a
// time, and that many do open side by side.
TEST_F(UserStateTest, OnlyAFewUsersLoadAtOnce) {
  constexpr int kUsers = Engine::kConcurrentLoads + 3;
  std::atomic<int> inside{0}, most{0}, started{0};
  engine_->configureUser = [&](userSync&) {
    ++started;
    most = std::max(most.load(), ++inside);
    while (inside.load() < Engine::kConcurrentLoads && started.load() < kUsers) std::this_thread::yield();
    --inside;
  };
  std::vector<std::thread> loaders;
  for (int i = 0; i < kUsers; ++i) {
    loaders.emplace_back([&, i] { EXPECT_OK(engine_->getUserSync("load" + std::to_string(i))); });
  }
  for (auto& t : loaders) t.join();
  EXPECT_EQ(most.load(), Engine::kConcurrentLoads);
}

// The pace a program test's switch gives the engine reaches every user's
// queue and sessions loaded after it; without one both keep their
// schedules as written.
TEST_F(UserStateTest, TheRetryPaceReachesEachUsersQueueAndSessions) {
  struct Case {
    const char* user;
    std::optional<double> pace;  // the engine's; none: left as made
    double queue;
    Duration first_reconnect;  // at the middle of its jitter
  };
  const Case cases[] = {
      {"plain", std::nullopt, 1.0, std::chrono::seconds(1)},
      {"paced", 0.1, 0.1, std::chrono::milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.pace) engine_->RetryPace = *c.pace;
    auto us = engine_->getUserSync(c.user);
    ASSERT_OK(us);
    auto row = (*us)->ensureAccount(Password(std::string(c.user) + "@example.com"));
    ASSERT_OK(row);
    EXPECT_EQ((*us)->drainer->RetryPace(), c.queue);
    auto state = (*us)->svc->reconnectStateFor(row->ID);
    state->SetRandom([] { return 0.5; });
    EXPECT_EQ(state->nextDelay(Duration(0)), c.first_reconnect);
  }
}

TEST_F(UserStateTest, AccountAndGroupRows) {
  auto us = engine_->getUserSync("u1");
  ASSERT_OK(us);
  // A group UUID without a name gets a group of its own, named after the
  // address, even when another group already exists.
  ASSERT_OK(db::CreateAccountGroup(*(*us)->db, db::NewAccountGroup{"Family", std::nullopt, std::nullopt, 0}));
  StandinCredential a = Password("a@example.com");
  a.GroupUUID = "0b7c2c1e-8d3e-4a51-9a55-6b5f3a0c9d11";
  auto rowA = (*us)->ensureAccount(a);
  ASSERT_OK(rowA);
  auto g = db::GetAccountGroup(*(*us)->db, rowA->GroupID);
  ASSERT_OK(g);
  EXPECT_EQ(g->Name, "a@example.com");
  EXPECT_EQ(rowA->BackfillCeilingDays, 90);
  EXPECT_TRUE(rowA->SetupCompleted);
  EXPECT_FALSE(rowA->SMTPHost);

  StandinCredential b = Password("b@example.com");
  b.GroupUUID = a.GroupUUID;
  b.GroupName = "Work";
  auto rowB = (*us)->ensureAccount(b);
  ASSERT_OK(rowB);
  EXPECT_EQ(rowB->GroupID, rowA->GroupID) << "one UUID, one group";

  // A record without a UUID joins the first group; a later upload with an
  // SMTP host fills the blank one.
  StandinCredential c = Password("c@example.com");
  auto rowC = (*us)->ensureAccount(c);
  ASSERT_OK(rowC);
  EXPECT_EQ(rowC->GroupID, db::ListAccountGroups(*(*us)->db)->front().ID);
  c.SMTPHost = " smtp.example.com ";
  auto again = (*us)->ensureAccount(c);
  ASSERT_OK(again);
  EXPECT_EQ(again->ID, rowC->ID);
  EXPECT_EQ(again->SMTPHost.value_or(""), "smtp.example.com");
  EXPECT_EQ(again->SMTPPort.value_or(0), 587);
}

TEST_F(UserStateTest, TheStatusRecordCarriesTheFeedCursorAndTheAliasesDevicesRead) {
  auto got = engine_->getUserSync("u1");
  ASSERT_OK(got);
  auto us = *got;
  auto a = us->ensureAccount(Password("a@example.com"));
  ASSERT_OK(a);
  ASSERT_OK(us->ensureAccount(Password("b@example.com")));
  db::Database& d = *us->db;
  auto inbox = d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {a->ID});
  ASSERT_OK(inbox);
  auto archive =
      d.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Archive', 'archive')", {a->ID});
  ASSERT_OK(archive);
  struct Mail {
    const char* id;
    int64_t folder;
    const char* folder_name;
    int is_read, is_deleted;
    const char* at;
  } mails[] = {
      {"e1", inbox->last_insert_id, "INBOX", 0, 0, "2026-12-01T10:00:00Z"},
      {"e2", archive->last_insert_id, "Archive", 0, 0, "2026-12-03T10:00:00Z"},  // unread, not in the inbox
      {"e3", inbox->last_insert_id, "INBOX", 1, 0, "2026-12-02T10:00:00Z"},
      {"e4", inbox->last_insert_id, "INBOX", 0, 1, "2026-12-09T10:00:00Z"},  // deleted, written last
  };
  int uid = 0;
  for (const auto& m : mails) {
    ASSERT_OK(d.Exec("INSERT INTO emails (id, account_id, folder_id, folder_name, uid, message_id, sender_name, "
                     "sender_email, subject, preview, timestamp, is_read, is_deleted) "
                     "VALUES (?, ?, ?, ?, ?, ?, '', 'x@y', '', '', ?, ?, ?)",
                     {m.id, a->ID, m.folder, m.folder_name, ++uid, std::string("<") + m.id + "@x>", m.at, m.is_read,
                      m.is_deleted}));
  }
  db::Row live = d.QueryRow("SELECT MAX(feed_seq) FROM emails WHERE is_deleted = 0");
  db::Row all = d.QueryRow("SELECT MAX(feed_seq) FROM emails");
  ASSERT_TRUE(live.ok() && all.ok());
  ASSERT_LT(live.Int64(0), all.Int64(0)) << "the deleted row holds the highest sequence";
  ASSERT_OK(db::SetDetectedAliases(d, a->ID, "sent", {"Ann.Alias@example.org"}));

  auto st = engine_->StatusFor("u1");
  ASSERT_OK(st);
  const auto j = nlohmann::json::parse(AccountStatusesJSON(*st));
  ASSERT_EQ(j.size(), 2u);
  for (const auto& acc : j) {
    SCOPED_TRACE(acc.dump());
    ASSERT_TRUE(acc.contains("selfAliases")) << "always present";
    ASSERT_TRUE(acc["selfAliases"].is_array());
    if (acc["email"] == "b@example.com") {
      EXPECT_TRUE(acc["selfAliases"].empty());
      EXPECT_EQ(acc["feedCursor"], 0);
      continue;
    }
    EXPECT_EQ(acc["feedCursor"], live.Int64(0));
    EXPECT_EQ(acc["messages"], 3);
    EXPECT_EQ(acc["unread"], 1) << "unread counts the inbox only";
    EXPECT_EQ(acc["folders"], 2);
    EXPECT_EQ(acc["newestAt"], "2026-12-03T10:00:00Z") << "a deleted row's time is not the newest";
    ASSERT_EQ(acc["selfAliases"].size(), 1u);
    EXPECT_EQ(acc["selfAliases"][0]["address"], "ann.alias@example.org");
    EXPECT_EQ(acc["selfAliases"][0]["source"], "sent");
  }
}

TEST_F(UserStateTest, AnEmptyDatabaseGetsTheCloudGroup) {
  auto us = engine_->getUserSync("u2");
  ASSERT_OK(us);
  auto row = (*us)->ensureAccount(Password("a@example.com"));
  ASSERT_OK(row);
  EXPECT_EQ(db::GetAccountGroup(*(*us)->db, row->GroupID)->Name, "Cloud");
}

TEST(BuildProviderTest, WhichProviderForWhichRecord) {
  struct Case {
    const char* name;
    std::string provider, auth, transport, imap_host;
    int64_t imap_port;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"gmail without IMAP host uses the API", "gmail", "oauth2", "", "", 0, ""},
      {"outlook over Graph", "outlook", "oauth2", "graph_api", "", 0, ""},
      {"outlook pinned to IMAP needs a host", "outlook", "oauth2", "imap", "", 0, "missing IMAP host/port"},
      {"outlook pinned to IMAP with a host", "outlook", "oauth2", "imap", "outlook.office365.com", 993, ""},
      {"password", "imap", "password", "", "imap.example.com", 993, ""},
      {"app password", "icloud", "app_password", "", "imap.mail.me.com", 993, ""},
      {"password without port", "imap", "password", "", "imap.example.com", 0, "missing IMAP host/port"},
      {"other auth", "imap", "kerberos", "", "imap.example.com", 993, "unsupported auth type \"kerberos\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinCredential rec;
    rec.AccountEmail = "a@example.com";
    rec.Provider = c.provider;
    rec.AuthType = c.auth;
    rec.Transport = c.transport;
    rec.IMAPHost = c.imap_host;
    rec.IMAPPort = c.imap_port;
    auto p = buildProvider("secret", std::make_shared<oauthRefresher>("rt", c.provider), rec, {});
    if (c.error.empty()) {
      EXPECT_OK(p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Message().find(c.error), std::string::npos) << p.error().Message();
    }
  }
}

class RotationTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    Deposit("u1", Password("a@example.com"), "r1");
    auto us = engine_->getUserSync("u1");
    ASSERT_OK(us);
    us_ = *us;
    auto row = us_->ensureAccount(Password("a@example.com"));
    ASSERT_OK(row);
    id_ = row->ID;
  }
  std::shared_ptr<userSync> us_;
  int64_t id_ = 0;
};

TEST_F(RotationTest, TheStoreFollowsEveryRotationAndAFailedWriteIsRetried) {
  engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", "r1", "r2");
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r2");

  // A rotation from a token the store no longer holds (a newer upload won)
  // changes nothing.
  engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", "r1", "r9");
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r2");

  // The write fails: the rotation is kept, a warning recorded, and a second
  // rotation before the retry still lands from the stored token.
  store_.FailCredentialWrites(1);
  engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", "r2", "r3");
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r2");
  ASSERT_EQ(store_.EventsOf("credential_persist_failed").size(), 1u);
  EXPECT_EQ(store_.EventsOf("credential_persist_failed")[0].Severity, "warn");
  EXPECT_EQ(store_.EventsOf("credential_persist_failed")[0].Detail.find("r3"), std::string::npos)
      << "no secret in events";
  store_.FailCredentialWrites(1);
  engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", "r3", "r4");
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r2");
  us_->retryPendingRotation(id_);
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r4");
  std::lock_guard lk(us_->mu);
  EXPECT_TRUE(us_->rotations.empty());
}

// The stored sign-in cannot be read or opened at the moment of the
// rotation: the new token is kept pending with a warning and written at
// the next try; until then providers use it.
TEST_F(RotationTest, ARotationWhoseStoredSignInCannotBeReadIsKeptAndRetried) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string from, to;
  };
  const Case cases[] = {
      {"the store's read fails", [&] { store_.FailCredentialReads(1); }, "r1", "r2"},
      {"the vault cannot open it", [&] { sealer_.FailOpens(1); }, "r2", "r3"},
  };
  size_t warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", c.from, c.to);
    EXPECT_EQ(StoredSecret("u1", "a@example.com"), c.from);
    EXPECT_EQ(store_.EventsOf("credential_persist_failed").size(), ++warnings);
    {
      std::lock_guard lk(us_->mu);
      ASSERT_EQ(us_->rotations.count(id_), 1u);
      EXPECT_EQ(us_->rotations[id_].latest, c.to);
    }
    us_->retryPendingRotation(id_);
    EXPECT_EQ(StoredSecret("u1", "a@example.com"), c.to);
    std::lock_guard lk(us_->mu);
    EXPECT_TRUE(us_->rotations.empty());
  }
}

TEST_F(RotationTest, APendingRotationIsWrittenAtShutdown) {
  store_.FailCredentialWrites(1);
  engine_->persistRotatedSecret(us_, us_->userID, id_, "a@example.com", "r1", "r2");
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r1");
  us_.reset();
  engine_->Shutdown();
  EXPECT_EQ(StoredSecret("u1", "a@example.com"), "r2");
}

// A provider call abandoned at its deadline runs on by itself, and its
// token refresh may answer while the hub shuts down or after the engine
// is gone. Shutdown waits (within its bound) for the rotated token to be
// written; one that answers later is dropped, never written through a
// destroyed engine.
TEST_F(RotationTest, ARefreshUnderWayAtShutdownIsWrittenAndOneBeyondTheBoundIsDropped) {
  StandinCredential c;
  c.AccountEmail = "g@gmail.com";
  c.Provider = "gmail";
  c.AuthType = "oauth2";
  Deposit("u1", c, "g1");
  auto row = us_->ensureAccount(c);
  ASSERT_OK(row);
  struct Case {
    const char* what;
    Duration bound;
    int release_after_ms;
    const char* stored;
  };
  const Case cases[] = {
      {"answered within the bound", std::chrono::seconds(30), 200, "g2"},
      {"answered after the engine is gone", std::chrono::milliseconds(50), -1, "g2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    if (!engine_) {
      MakeEngine(true);
      auto us = engine_->getUserSync("u1");
      ASSERT_OK(us);
      us_ = *us;
    }
    ASSERT_OK(us_->provide(row->ID));
    std::shared_ptr<oauthRefresher> refresher;
    {
      std::lock_guard lk(us_->mu);
      refresher = us_->refreshers[row->ID];
    }
    ASSERT_TRUE(refresher);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    refresher->refreshFn = [&, released](const Context&, const std::string& token) -> Result<oauth::TokenResponse> {
      entered.set_value();
      released.wait();
      oauth::TokenResponse r;
      r.AccessToken = "access";
      r.ExpiresIn = 3600;
      r.RefreshToken = token == "g1" ? "g2" : token + "x";
      return r;
    };
    std::thread call([refresher] { (void)refresher->AccessToken(Context::Background()); });
    entered.get_future().wait();
    std::thread releaser;
    if (tc.release_after_ms >= 0) {
      releaser = std::thread([&, ms = tc.release_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        release.set_value();
      });
    }
    LogCapture log;
    us_.reset();
    engine_->Shutdown(tc.bound);
    engine_.reset();
    if (tc.release_after_ms < 0) release.set_value();
    call.join();
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(StoredSecret("u1", "g@gmail.com"), tc.stored);
    if (tc.release_after_ms < 0) {
      EXPECT_NE(log.Text().find("a refresh token rotated after shutdown was not stored"), std::string::npos)
          << log.Text();
    }
  }
}

// A task that ignores cancellation (a provider call hung in the kernel)
// cannot hold the hub's exit: shutdown waits its bound, names the leftover
// and returns; tasks that end are joined without waiting for the bound.
TEST_F(UserStateTest, ShutdownWaitsForItsTasksOnlyWithinItsBound) {
  {
    // Nothing to wait for beyond the task itself: no time passes.
    Engine quick(&store_, &sealer_, dir_.path(), &clock_);
    std::atomic<bool> ran{false};
    quick.spawn([&] { ran = true; });
    quick.Shutdown(std::chrono::minutes(1));
    EXPECT_TRUE(ran);
  }
  LogCapture log;
  auto hung = std::make_shared<std::promise<void>>();
  auto release = hung->get_future().share();
  engine_->spawn([release] { release.wait(); });
  std::thread stopper([&] { engine_->Shutdown(std::chrono::minutes(1)); });
  clock_.BlockUntilPending(1);
  clock_.Advance(std::chrono::minutes(1));
  stopper.join();
  EXPECT_NE(log.Text().find("cloudsync: shutdown: 1 task(s) still running after 1m0s"), std::string::npos)
      << log.Text();
  hung->set_value();  // the task left behind ends on its own
  engine_->spawn([] { ADD_FAILURE() << "no task starts after shutdown"; });
}

// Two refreshes close together: the second token's write-back waits for
// the first, so the store never ends on the older, revoked token.
TEST(OAuthRefresherTest, WriteBacksLandInTheOrderOfTheRefreshes) {
  const Context ctx = Context::Background();
  oauthRefresher r("rt0", "gmail");
  std::atomic<int> calls{0};
  std::promise<void> secondRefreshed;
  r.refreshFn = [&](const Context&, const std::string&) -> Result<oauth::TokenResponse> {
    const int n = ++calls;
    if (n == 2) secondRefreshed.set_value();
    oauth::TokenResponse t;
    t.AccessToken = "at" + std::to_string(n);
    t.RefreshToken = "rt" + std::to_string(n);
    t.ExpiresIn = 3600;
    return t;
  };
  std::mutex mu;
  std::vector<std::string> written;
  std::atomic<int> inside{0}, most{0};
  r.onRotate = [&](const std::string&, const std::string& n) {
    most = std::max(most.load(), ++inside);
    // The first write-back is slow: the second refresh happens meanwhile.
    if (n == "rt1") secondRefreshed.get_future().wait();
    {
      std::lock_guard lk(mu);
      written.push_back(n);
    }
    --inside;
  };
  std::thread first([&] { EXPECT_OK(r.ForceRefresh(ctx)); });
  while (calls.load() < 1) std::this_thread::yield();
  std::thread second([&] { EXPECT_OK(r.ForceRefresh(ctx)); });
  first.join();
  second.join();
  EXPECT_EQ(written, (std::vector<std::string>{"rt1", "rt2"}));
  EXPECT_EQ(most.load(), 1) << "one write-back at a time";
}

TEST_F(UserStateTest, OperationFailuresBecomeEventsAndTriageFailures) {
  // The phone's glance is built again soon for what failed, as a row of it
  // shows the failure.
  testing::MemoryLumbetStore lumbet;
  AttachPhone(*engine_, &lumbet);
  std::vector<std::string> built;
  PhoneOf(*engine_)->lumbet->setSnapshotKick(
      [&](const std::string& user, bool soon) { built.push_back(user + (soon ? " soon" : " later")); });
  auto us = engine_->getUserSync("u1");
  ASSERT_OK(us);
  auto row = (*us)->ensureAccount(Password("a@example.com"));
  ASSERT_OK(row);
  events::Emitter& sink = *(*us)->sink;
  sink.Emit("operations:failed", nlohmann::json{{"failures",
                                                 {{{"account_id", row->ID}, {"kind", "archive"}, {"detail", "boom"}},
                                                  {{"kind", "flag"}, {"detail", "gone"}}}}});
  sink.Emit("operations:failed", nlohmann::json::array({1, 2}));  // not a map: ignored
  sink.Emit("operations:retry_exhausted", nlohmann::json{{"account_id", row->ID}, {"kind", "move"}, {"detail", "x"}});
  auto ev = store_.EventsOf("triage_op_failed");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Account, "a@example.com");
  EXPECT_EQ(ev[0].Severity, "error");
  EXPECT_EQ(ev[0].Message, "triage archive never reached the provider");
  EXPECT_EQ(nlohmann::json::parse(ev[0].Detail)["phase"], "terminal");
  EXPECT_EQ(ev[1].Account, "") << "a failure without an account";
  EXPECT_EQ(ev[2].Severity, "warn");
  EXPECT_EQ(nlohmann::json::parse(ev[2].Detail)["phase"], "degraded");
  auto tf = store_.TriageFailures("u1");
  ASSERT_EQ(tf.size(), 2u) << "the slow ladder records none";
  EXPECT_EQ(tf[0].Kind, "archive");
  EXPECT_EQ(tf[1].Account, "");
  EXPECT_EQ(built, (std::vector<std::string>{"u1 soon"})) << "once for the failures, none for the slow ladder";
}

TEST_F(UserStateTest, HealthIncidentsOpenAndCloseOnce) {
  std::vector<std::string> alerts;
  engine_->OnUserAlert = [&](const std::string& user, const std::string& sev, const std::string& kind,
                             const std::string& msg, const std::string& detail) {
    alerts.push_back(user + "|" + sev + "|" + kind + "|" + msg + "|" + detail);
  };
  // The devices' live signal: they show the account's health as the feed
  // tells it; and the phone's snapshot, which carries it to the phone.
  std::vector<std::string> woken, built;
  engine_->OnActivity = [&](const std::string& user) { woken.push_back(user); };
  testing::MemoryLumbetStore lumbet;
  AttachPhone(*engine_, &lumbet);
  PhoneOf(*engine_)->lumbet->setSnapshotKick([&](const std::string& user, bool) { built.push_back(user); });
  auto u1 = engine_->getUserSync("u1");
  auto u2 = engine_->getUserSync("u2");
  ASSERT_OK(u1);
  ASSERT_OK(u2);
  StandinCredential g = Password("a@example.com");
  g.Provider = "gmail";
  const int64_t id1 = (*u1)->ensureAccount(g)->ID;
  const int64_t id2 = (*u2)->ensureAccount(g)->ID;
  services::sync::SyncHealth net{"network", clock_.Now(), "connection refused", "", 0, 3, ""};
  for (int i = 0; i < 3; ++i) engine_->onSyncHealthChange(*u1, id1, net);
  services::sync::SyncHealth outage = net;
  outage.State = "provider_outage";
  engine_->onSyncHealthChange(*u1, id1, outage);  // a change of class is the same incident
  engine_->onSyncHealthChange(*u2, id2, net);     // another user: its own incident
  auto degraded = store_.EventsOf("sync_health_degraded");
  ASSERT_EQ(degraded.size(), 2u);
  EXPECT_EQ(degraded[0].Message,
            "The sync server cannot reach Gmail. New mail may be late. Kestiva keeps retrying.");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0], "u1|warn|sync_health_degraded|" + degraded[0].Message + "|a@example.com · connection refused");
  EXPECT_EQ(woken, (std::vector<std::string>{"u1", "u2"})) << "once per incident opened";

  // Sign-in failures neither open nor close an incident; the devices hear
  // of them.
  engine_->onSyncHealthChange(*u1, id1, {"auth_error", clock_.Now(), "401", "", 0, 1, ""});
  engine_->onSyncHealthChange(*u1, id1, {"auth_error", clock_.Now(), "401", "", 0, 2, ""});
  EXPECT_TRUE(store_.EventsOf("sync_health_recovered").empty());
  EXPECT_EQ(woken.size(), 3u);

  clock_.Advance(std::chrono::seconds(125));
  engine_->onSyncHealthChange(*u1, id1, {"ok", std::nullopt, "", "", 0, 0, ""});
  engine_->onSyncHealthChange(*u1, id1, {"ok", std::nullopt, "", "", 0, 0, ""});
  auto recovered = store_.EventsOf("sync_health_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].Message, "Gmail sync is working again.");
  auto d = nlohmann::json::parse(recovered[0].Detail);
  EXPECT_EQ(d["was"], "provider_outage");
  EXPECT_EQ(d["durationSeconds"], 125);
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_EQ(woken, (std::vector<std::string>{"u1", "u2", "u1", "u1"})) << "once for the recovery, not for the repeat";
  EXPECT_EQ(built, woken) << "the snapshot is built again whenever the devices are told";
}

// What a sync pass and newly pushed mail wake: the devices' live signal,
// the phone's snapshot and the user's pass loops; a push that stored
// nothing wakes none of them.
TEST_F(UserStateTest, ASyncPassAndPushedMailWakeTheDevicesThePhoneAndThePassLoops) {
  testing::MemoryLumbetStore lumbet;
  AttachPhone(*engine_, &lumbet);
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](const std::string& c) {
    std::lock_guard lk(mu);
    calls.push_back(c);
  };
  engine_->OnActivity = [&](const std::string& u) { note("activity " + u); };
  PhoneOf(*engine_)->lumbet->setSnapshotKick([&](const std::string& u, bool) { note("snapshot " + u); });
  engine_->OnUserPasses = [&](const std::shared_ptr<userSync>& us, Engine::PassEvent ev) {
    note(std::string(ev == Engine::PassEvent::kMailChanged ? "mail changed " : "started ") + us->userID);
  };
  auto us = engine_->getUserSync("u1");
  ASSERT_OK(us);
  const std::vector<std::string> woken = {"activity u1", "snapshot u1", "mail changed u1"};
  struct Case {
    const char* what;
    std::function<void()> fire;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a sync pass", [&] { (*us)->svc->PostSyncHook(7); }, woken},
      {"three pushed messages", [&] { (*us)->svc->BackfillKick(7, 3); }, woken},
      {"a push that stored nothing", [&] { (*us)->svc->BackfillKick(7, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(mu);
      calls.clear();
    }
    c.fire();
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, c.want);
  }
}

TEST(HealthTextTest, LabelsAndMessages) {
  EXPECT_EQ(providerLabel("OFFICE365"), "Outlook");
  EXPECT_EQ(providerLabel("imap"), "Your mail provider");
  EXPECT_EQ(providerLabel(""), "Your mail provider");
  EXPECT_EQ(syncHealthMessage("yahoo", "rate_limited"),
            "Yahoo Mail is limiting requests. New mail may be late. Kestiva slows down and retries.");
  EXPECT_EQ(syncHealthMessage("fastmail", "degraded"),
            "Fastmail sync has errors. New mail may be late. Kestiva keeps retrying.");
}

}  // namespace
}  // namespace kestiva::server::cloudsync
