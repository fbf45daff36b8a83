// Enabling and disabling cross-device sync, seeding the own hub's mail
// database, and moving between hubs, over a real store against fake hubs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/encryption/aes.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace {

namespace fs = std::filesystem;
using kestiva::testing::FakeHub;
using testdesk::Desktop;

// Reads the raw bytes, so a test can also search the pages of a database file that no query shows.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A hub that keeps sign-ins by address, answers its user id, and claims
// codes; every request is recorded by the fake hub.
struct Hub {
  std::unique_ptr<FakeHub> fake;
  std::shared_ptr<kestiva::testing::FakeHubRecords> records;
  // Addresses whose sign-in this hub has. Uploads add to it, and a test may insert one itself to
  // play a hub that knows the account already.
  std::set<std::string> held;
  std::string user_id = "u_1";
  // Any value but 200 makes the hub refuse every claim with that status.
  int claim_status = 200;
  // Runs inside the claim request, before the answer and also when it will be a refusal, so a test
  // can look at the engine in the middle of a switch.
  std::function<void()> on_claim;

  // The handlers keep a pointer to this object, so a Hub must stay where it was built for as long
  // as its fake answers requests.
  explicit Hub(const std::string& token) {
    auto h = FakeHub::Start(token);
    EXPECT_OK(h);
    fake = std::move(*h);
    kestiva::testing::FakeHubPairing::Attach(*fake);
    records = kestiva::testing::FakeHubRecords::Attach(*fake);
    fake->Handle("POST", "/standin/credential", [this](const FakeHub::Request& r) {
      held.insert(Json::parse(r.body)["accountEmail"].get<std::string>());
      return FakeHub::Response{204, ""};
    });
    // Answers from held, so an account counts as present once its upload came or a test put it
    // there.
    fake->Handle("GET", "/standin/credential/present", [this](const FakeHub::Request& r) {
      return FakeHub::Response{200, Json{{"present", held.count(r.account) > 0}}.dump()};
    });
    fake->Handle("POST", "/standin/sync", [](const FakeHub::Request&) { return FakeHub::Response{202, "{}"}; });
    fake->Handle("GET", "/local-user-id", [this](const FakeHub::Request&) {
      return FakeHub::Response{200, Json{{"userId", user_id}}.dump()};
    });
    // The token is captured by value, since the constructor's argument is a reference that may be
    // gone when a claim arrives.
    fake->HandlePublic("POST", "/pair/claim", [this, token](const FakeHub::Request&) {
      if (on_claim) on_claim();
      if (claim_status != 200) return FakeHub::Response{claim_status, "no"};
      return FakeHub::Response{200, Json{{"accessToken", token}, {"refreshToken", token + "-r"}}.dump()};
    });
  }
  std::string URL() const { return fake->BaseURL(); }
  // True when at least one request to the path carried a filled Authorization header. It is also
  // false when the path was never requested.
  bool SawAuthorization(const std::string& path) const {
    for (const auto& r : fake->Requests()) {
      if (r.path == path && !r.Header("Authorization").empty()) return true;
    }
    return false;
  }
};

class HubSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "hub-setup-test-key", 0);
    d_.Open(kUUID);
    // Seeding is skipped unless an account on the device has finished its setup.
    ASSERT_OK(d_.db->Exec("UPDATE accounts SET setup_completed = 1"));
    // The apostrophe is deliberate: the path reaches VACUUM INTO as a bound value, and one pasted
    // into the SQL text would end the string early.
    d_.engine->ServerDataDir = data_.path() + "/it's data";
    // Stands in for starting a server: it hands out the address and token of the fake, or fails
    // with start_error_ once a test has filled it.
    d_.engine->EnsureServerRunning = [this](const Context&) -> Result<std::pair<std::string, std::string>> {
      ++starts_;
      if (!start_error_.empty()) return Fail(Error::New(start_error_));
      return std::pair{local_.URL(), std::string("local-token")};
    };
    // Refuses every time, so each enable of the own hub that succeeds here also shows that the
    // relay is optional.
    d_.engine->RegisterRelay = [] { return Error::New("relay down"); };
    d_.engine->UnregisterRelay = [this] {
      ++unregistered_;
      return Error();
    };
    d_.engine->StopServer = [this](const Context&) {
      ++stopped_;
      return Error();
    };
    d_.engine->OnAccountModeChanged = [this](int64_t id) { mode_changed_.push_back(id); };
  }
  // Stores the sign-in sealed, the form in which an account's password is kept. Its assertions end
  // only this helper, not the test that calls it.
  void Password(int64_t account, const std::string& secret) {
    auto sealed = encryption::Encrypt(secret);
    ASSERT_OK(sealed);
    ASSERT_OK(db::CreateAccountCredential(*d_.db, account, "password", *sealed, std::nullopt, std::nullopt));
  }
  bool Cloud(int64_t account) { return d_.One("SELECT cloud_mode FROM accounts WHERE id = ?", {account}) == "1"; }
  // A failed read and an empty value look the same here: both give an empty string.
  std::string App(const std::string& key) {
    auto v = db::GetAppSetting(*d_.db, key);
    return v ? v->value : "";
  }
  // The steps of "hub:progress" as they came, "accounts" with its address.
  std::vector<std::string> Steps() {
    // Takes the collected events, so each call covers only what came since the last one. Events
    // that repeat a step are merged into one entry.
    std::vector<std::string> out;
    std::string last;
    for (const auto& [name, p] : d_.events->Take()) {
      if (name != "hub:progress") continue;
      std::string step = p.value("step", "");
      if (step == "accounts") step += ":" + p.value("account", "");
      // Adds "commit" once, at the first active event that is committed. The mark on last then
      // stops later events, which stay committed, from adding it again.
      if (p.value("committed", false) && last.find("|commit") == std::string::npos && p.value("active", false)) {
        out.push_back("commit");
        last += "|commit";
      }
      if (!step.empty() && step != last.substr(0, last.find('|'))) {
        out.push_back(step);
        // Carries the mark over to the new step, as in "sync|commit".
        last = step + (last.find("|commit") != std::string::npos ? "|commit" : "");
      }
    }
    return out;
  }

  static constexpr const char* kUUID = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
  // Declared before the desktop, so the folder is removed only after the engine is gone.
  testing::TempDir data_{"kestiva-hubsetup"};
  Desktop d_;
  Hub local_{"local-token"};
  std::string start_error_;
  int starts_ = 0, unregistered_ = 0, stopped_ = 0;
  std::vector<int64_t> mode_changed_;
};

// Three runs over one desktop: a strict enable that works, a strict one that fails in the middle,
// and a tolerant one over the same accounts. The later runs build on the state the earlier ones
// leave.
TEST_F(HubSetupTest, EnablingTheOwnHubMovesEveryAccountInOrderAndAFailureRollsAllBack) {
  const int64_t second = d_.AddAccount("second@example.com");
  Password(d_.account, "one");
  Password(second, "two");
  // Drops the events of the setup, so that Steps sees those of the enable alone.
  d_.events->Take();
  ASSERT_OK(d_.engine->EnableCrossDevice(Context()));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"local_hub", "accounts:me@example.com", "accounts:second@example.com",
                                               "commit", "sync"}));
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_TRUE(Cloud(second));
  EXPECT_EQ(App("crossdevice.hub_choice"), "local");
  EXPECT_EQ(d_.engine->BaseURL(), local_.URL());
  auto p = d_.engine->HubProgressState();
  EXPECT_TRUE(p.OK) << "a refused relay registration does not fail the enable";

  // Strict: the second of three cannot move; the first goes back, the third
  // is never tried, and the hub and relay are stopped.
  ASSERT_OK(d_.engine->TeardownCloudSync(Context(), "device"));
  const int64_t third = d_.AddAccount("third@example.com");
  Password(third, "three");
  // The second account now has no sign-in on this device. The hub's own copy from the first run is
  // cleared next, as an account the hub already holds can move without an upload.
  ASSERT_OK(d_.db->Exec("DELETE FROM account_credentials WHERE account_id = ?", {second}));
  local_.held.clear();
  Error e = d_.engine->EnableCrossDevice(Context());
  ASSERT_TRUE(e);
  // A prefix test: rfind from position 0 can only match at the very start.
  EXPECT_EQ(e.Message().rfind("enable cross-device sync for second@example.com: this device doesn't hold", 0), 0u)
      << e.Message();
  EXPECT_FALSE(Cloud(d_.account));
  EXPECT_FALSE(Cloud(third));
  // The first account's upload came before the failure and stays with the fake. That the third
  // address is missing shows the loop stopped at the second.
  EXPECT_EQ(local_.held, (std::set<std::string>{"me@example.com"}));
  EXPECT_EQ(unregistered_, 1);
  EXPECT_EQ(stopped_, 1);
  // The rollback does not take back the recorded choice.
  EXPECT_EQ(App("crossdevice.hub_choice"), "local");

  // Tolerant (leaving a remote hub): the account without a sign-in waits
  // for the user, the others move.
  mode_changed_.clear();
  // enableLocalHub reports into an operation opened by its caller, so the test opens and closes
  // one itself.
  auto begun = d_.engine->beginHubOp("stop", "");
  ASSERT_OK(begun);
  // The same state that failed the strict run: the second account still has no sign-in, but now
  // this ends in the waiting list.
  auto waiting = d_.engine->enableLocalHub(Context(), true);
  (*begun)({});
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].Email, "second@example.com");
  EXPECT_EQ((*waiting)[0].ID, second);
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_FALSE(Cloud(second));
  EXPECT_TRUE(Cloud(third));
  // The app is told about the waiting account through the mode hook. Other accounts may be in the
  // list too, so only its presence is checked.
  EXPECT_NE(std::find(mode_changed_.begin(), mode_changed_.end(), second), mode_changed_.end());
}

// The hub connects only to mail servers on the internet: an account on
// one in the local network is refused cloud mode when it is turned on,
// with the reason, and stays synced here; moving every account onto the
// hub leaves it where it is and moves the others.
TEST_F(HubSetupTest, AnAccountWhoseMailServerTheHubCannotReachStaysLocalAndTheOthersMove) {
  const int64_t lan = d_.AddAccount("lan@example.com");
  ASSERT_OK(d_.db->Exec("UPDATE accounts SET imap_host = '192.168.1.20' WHERE id = ?", {lan}));
  // Only the outgoing server is private here, which shows that either of the two addresses is
  // enough to keep an account local.
  const int64_t smtp_lan = d_.AddAccount("smtp@example.com");
  ASSERT_OK(d_.db->Exec("UPDATE accounts SET smtp_host = '10.0.0.25' WHERE id = ?", {smtp_lan}));
  Password(d_.account, "one");
  Password(lan, "two");
  Password(smtp_lan, "three");
  // The strict enable succeeds although two accounts are refused, as stayedLocal takes this
  // refusal out of the rollback.
  ASSERT_OK(d_.engine->EnableCrossDevice(Context()));
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_FALSE(Cloud(lan));
  EXPECT_FALSE(Cloud(smtp_lan));
  EXPECT_EQ(local_.held, (std::set<std::string>{"me@example.com"})) << "no sign-in of theirs reaches the hub";

  struct Case {
    int64_t id;
    std::string want;
  } cases[] = {
      {lan, "lan@example.com stays synced on this computer, as its mail server 192.168.1.20 is not on the internet: "
            "Kestiva only connects to public mail servers."},
      {smtp_lan, "smtp@example.com stays synced on this computer, as its mail server 10.0.0.25 is not on the "
                 "internet: Kestiva only connects to public mail servers."},
  };
  for (const auto& c : cases) {
    // Asked for a single account, the same refusal is returned as an error, with a sentence that
    // names the address and the server.
    Error e = d_.engine->EnableCloudSync(Context(), c.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
    // The sentence hides the sentinel from the reader only; code can still recognise the cause.
    EXPECT_TRUE(Is(e, netguard::ErrMailServerNotPublic));
    EXPECT_FALSE(Cloud(c.id));
  }
  // One upload in all, for the first account: neither the bulk move nor the direct attempts sent a
  // sign-in for the other two.
  EXPECT_EQ(local_.fake->Count("/standin/credential"), 1u);
}

// Walks through the refusals from the earliest check to the latest, then through a normal
// switch-off. What matters in each is the message and what was stored or sent by then.
TEST_F(HubSetupTest, EnableAndDisableRefusalsAndTheirState) {
  // A link without its code: the paste sentence and no operation at all.
  d_.events->Take();
  EXPECT_EQ(d_.engine->EnableCrossDeviceRemote(Context(), "https://hub.example.net").Message(),
            "paste the full connection link (hub address and code) from your server's `kestiva-sync connect-link`");
  EXPECT_EQ(d_.events->Count("hub:progress"), 0);

  // The start hook refuses: wrapped, after the choice was stored.
  start_error_ = "this device does not host its own sync server (it connects to one elsewhere)";
  EXPECT_EQ(d_.engine->EnableCrossDevice(Context()).Message(),
            "start the sync server: this device does not host its own sync server (it connects to one elsewhere)");
  EXPECT_EQ(App("crossdevice.hub_choice"), "local");
  start_error_.clear();

  // No start hook: not in this build.
  auto hook = std::exchange(d_.engine->EnsureServerRunning, nullptr);
  EXPECT_EQ(d_.engine->EnableCrossDevice(Context()).Message(), "cross-device sync is not available in this build");
  d_.engine->EnsureServerRunning = hook;

  // Off on a device that is its own hub: accounts back, relay and hub
  // stopped, the address kept.
  Password(d_.account, "one");
  ASSERT_OK(d_.engine->EnableCrossDevice(Context()));
  // The desktop is its own hub here, so this goes straight to disableCrossDevice and not through
  // StopUsingHub.
  ASSERT_OK(d_.engine->DisableCrossDevice(Context()));
  EXPECT_FALSE(Cloud(d_.account));
  // Switching off keeps the address of the own hub.
  EXPECT_EQ(App("crossdevice.server_url"), local_.URL());
  EXPECT_EQ(stopped_, 1);
  EXPECT_EQ(unregistered_, 1);
}

// Seeds once and inspects the copy as raw bytes and through SQL, then repeats the call in
// situations where nothing may be written.
TEST_F(HubSetupTest, SeedingCopiesTheMailDatabaseWithoutAnySignInOrDeviceSetting) {
  Password(d_.account, "imap-secret-password");
  // The sealed form is searched for as well as the plain password, since the table holds only the
  // sealed one.
  const std::string stored = d_.One("SELECT password_encrypted FROM account_credentials");
  ASSERT_FALSE(stored.empty());
  // A desktop without any mail would skip the seeding.
  ASSERT_OK(d_.db->Exec(
      "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
      "timestamp) VALUES ('m1', ?, ?, 1, '<m1@x>', '', 'a@example.com', 'Hello', '', '2026-01-01 00:00:00+00:00')",
      {d_.account, d_.inbox}));
  // The first eight must be gone from the copy and the last two must stay. "crossdevicexsync.kept"
  // differs from a removed prefix only where that has its underscore, so a match by wildcard would
  // lose it.
  const std::vector<std::string> planted = {"crossdevice.server_url", "device.keypair.priv", "crossdevice_sync.enabled",
                                            "hub.x", "lumbet.y", "cloudpull.cursor.1", "receipts.feed_id",
                                            "join_code_requests", "ai.configs", "crossdevicexsync.kept"};
  for (const auto& key : planted) ASSERT_OK(db::SetAppSetting(*d_.db, key, "v", false));
  // The seeding asks the connected hub for the user id. This also stores real hub settings, which
  // the scrub has to remove like the planted ones.
  ASSERT_OK(PointAtLocalServer(d_.engine.get(), local_.URL(), "local-token"));
  const std::string mail = d_.engine->ServerDataDir + "/mail";
  const std::string target = mail + "/u_1/kestiva.db";

  // A copy left unscrubbed by a crash before its rename: never used.
  fs::create_directories(mail + "/u_1.seeding");
  // With content in it, this file would make VACUUM INTO fail if it were not removed first.
  std::ofstream(mail + "/u_1.seeding/kestiva.db") << "half a copy";

  d_.engine->seedServerMailDB(Context());
  ASSERT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(mail + "/u_1.seeding"));
  const std::string bytes = Slurp(target);
  EXPECT_EQ(bytes.find("imap-secret-password"), std::string::npos);
  EXPECT_EQ(bytes.find(stored), std::string::npos) << "no sealed sign-in left in free pages either";
  {
    auto copy = db::Conn::Open(target, 0x00000002 /* read-write */);
    ASSERT_OK(copy);
    auto column = [&](const char* sql) {
      std::vector<std::string> out;
      auto st = (*copy)->Prepare(sql);
      EXPECT_OK(st);
      if (!st) return out;
      for (auto r = st->Step(); r && *r; r = st->Step()) out.push_back(st->Text(0));
      return out;
    };
    std::vector<std::string> kept;
    // Looks at the planted keys and at whatever begins like a hub or device setting, so the
    // desktop's unrelated settings do not matter but a missed one shows up.
    for (const auto& k : column("SELECT key FROM app_settings ORDER BY key")) {
      if (std::find(planted.begin(), planted.end(), k) != planted.end() || k.rfind("crossdevice", 0) == 0 ||
          k.rfind("device.", 0) == 0) {
        kept.push_back(k);
      }
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"ai.configs", "crossdevicexsync.kept"}));
    EXPECT_EQ(column("SELECT COUNT(*) FROM account_credentials"), std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT subject FROM emails"), std::vector<std::string>{"Hello"});
  }

  // A second enable finds it and leaves it alone.
  const auto written = fs::last_write_time(target);
  d_.engine->seedServerMailDB(Context());
  // An unchanged write time shows that the existing database was not replaced, which by then may
  // be the hub's own.
  EXPECT_EQ(fs::last_write_time(target), written);

  // User ids that would name another path are refused; nothing is written.
  for (const char* id : {"..", "", "a/b", "a\\b", "x y", "0123456789012345678901234567890123456789012345678901234567890123456789"}) {
    SCOPED_TRACE(id);
    local_.user_id = id;
    d_.engine->seedServerMailDB(Context());
    // The one entry is "u_1" from the first seeding, so a refused id left neither a folder nor a
    // temporary one.
    EXPECT_EQ(std::distance(fs::directory_iterator(mail), fs::directory_iterator()), 1);
  }
  // Accounts that never finished setup: nothing is copied.
  local_.user_id = "u_2";
  ASSERT_OK(d_.db->Exec("UPDATE accounts SET setup_completed = 0"));
  d_.engine->seedServerMailDB(Context());
  // Not even the folder exists, as the check on accounts comes before anything is created.
  EXPECT_FALSE(fs::exists(mail + "/u_2"));
}

// A refused claim must leave the session exactly as it was, and the same link must work
// afterwards. Snapshots from before and after the failure are compared field by field.
TEST_F(HubSetupTest, AFailedSwitchPutsEverySettingBackWithoutACycleBetweenAndSendsTheNewHubNoSession) {
  Password(d_.account, "one");
  ASSERT_OK(d_.engine->EnableCrossDevice(Context()));
  // Recognisable values in the settings a switch replaces, so that a lost or reset one is noticed.
  ASSERT_OK(db::SetAppSetting(*d_.db, "cloudpull.cursor." + std::to_string(d_.account), "c-41", false));
  ASSERT_OK(db::SetAppSetting(*d_.db, "crossdevice.cursor", "meta-7", false));
  ASSERT_OK(db::SetAppSetting(*d_.db, "crossdevice.refresh_token", "local-refresh", true));
  const auto before = d_.engine->captureHubSession();

  Hub h2("h2-token");
  h2.claim_status = 403;
  bool held_during_claim = false;
  // Asks from within the claim, the moment at which the old session is put aside and the new one
  // is not there yet.
  h2.on_claim = [&] { held_during_claim = d_.engine->cyclesHeld(); };
  Error e = d_.engine->SwitchHubWithLink(Context(), h2.URL() + "#code=ABC123");
  ASSERT_TRUE(e);
  EXPECT_TRUE(held_during_claim) << "no cycle may run while the session is being swapped";
  EXPECT_FALSE(d_.engine->cyclesHeld());
  // The claim must not carry the token of the hub being left, as that would hand a valid session
  // to another server.
  EXPECT_FALSE(h2.SawAuthorization("/pair/claim"));
  const auto after = d_.engine->captureHubSession();
  EXPECT_EQ(after.URL, before.URL);
  EXPECT_EQ(after.Access, before.Access);
  // Compared with the planted text and not with the snapshot, so it also proves that the value was
  // there to begin with.
  EXPECT_EQ(after.Refresh, "local-refresh");
  EXPECT_EQ(after.DEK, before.DEK);
  EXPECT_EQ(after.MetaCursor, "meta-7");
  EXPECT_EQ(after.Pull, before.Pull);
  EXPECT_EQ(after.CloudAccts, before.CloudAccts);
  EXPECT_EQ(after.MasterOn, before.MasterOn);
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_FALSE(d_.engine->HubProgressState().OK);

  // The same link again succeeds: H2 already holds the sign-in, so the
  // account moves without an upload and its pull starts from the start.
  h2.claim_status = 200;
  // The hub already knows the account, so the move must work without sending the sign-in again.
  h2.held.insert("me@example.com");
  ASSERT_OK(d_.engine->SwitchHubWithLink(Context(), h2.URL() + "#code=ABC123"));
  EXPECT_EQ(d_.engine->BaseURL(), h2.URL());
  EXPECT_EQ(d_.engine->Bearer(), "h2-token");
  EXPECT_EQ(h2.fake->Count("/standin/credential"), 0u);
  // The cursor "c-41" belonged to the old hub and means nothing to the new one.
  EXPECT_EQ(App("cloudpull.cursor." + std::to_string(d_.account)), "");
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_FALSE(d_.engine->PreviousHub().Known) << "leaving this computer's own hub leaves no previous hub";
}

TEST_F(HubSetupTest, StoppingARemoteHubOffersItAgainAndAFailedStopStaysWhereItWas) {
  EXPECT_EQ(d_.engine->EnsureHubProvision(Context(), d_.account).error().Message(),
            "no sync server is connected \xE2\x80\x94 connect to your sync server first");
  // A remote hub this device is paired with (never reached in this test).
  ASSERT_OK(d_.engine->SetServerURL("https://hub.example.net"));
  ASSERT_OK(d_.engine->storeTokens("remote-token", "remote-refresh"));
  ASSERT_OK(db::SetAccountCloudMode(*d_.db, d_.account, true));
  auto provisioned = d_.engine->EnsureHubProvision(Context(), d_.account);
  ASSERT_OK(provisioned);
  EXPECT_TRUE(*provisioned) << "already in cloud mode: nothing to ask the hub";
  // Needed for the move to the own hub further down: without it the account would end up in
  // NeedsSignIn.
  Password(d_.account, "one");
  EXPECT_FALSE(d_.engine->PreviousHub().Known);
  EXPECT_EQ(d_.engine->StopSharing(Context()).error().Message(),
            "only a computer that is its own sync server can stop sharing");

  // The own hub is started as part of leaving, so a failing start hook fails the stop. Address,
  // token and cloud mode must then still be those of the remote hub.
  start_error_ = "no binary";
  auto failed = d_.engine->StopUsingHub(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "could not start the sync server on this computer, so it stays on hub.example.net: start the sync "
            "server: no binary");
  EXPECT_EQ(d_.engine->BaseURL(), "https://hub.example.net");
  EXPECT_EQ(App("crossdevice.access_token"), "remote-token");
  EXPECT_TRUE(Cloud(d_.account));
  // Only a completed stop may record a previous hub, or the app would offer a way back to the hub
  // still in use.
  EXPECT_EQ(App("crossdevice.previous_hub"), "");

  start_error_.clear();
  auto left = d_.engine->StopUsingHub(Context());
  ASSERT_OK(left);
  EXPECT_TRUE(left->NeedsSignIn.empty());
  // Leaving a remote hub does not turn sync off: this computer takes over as the hub and the
  // account stays in cloud mode.
  EXPECT_EQ(d_.engine->BaseURL(), local_.URL());
  EXPECT_TRUE(Cloud(d_.account)) << "now served by the own hub";
  auto prev = d_.engine->PreviousHub();
  EXPECT_TRUE(prev.Known);
  EXPECT_EQ(prev.Host, "hub.example.net");
  EXPECT_FALSE(prev.OneClick) << "without a pinned key there is no one-click way back";
  // The first stop changed the mode, so a second one has nothing to leave.
  EXPECT_EQ(d_.engine->StopUsingHub(Context()).error().Message(),
            "this computer does not use a sync server elsewhere");

  // Forgotten: hidden, though its session could still be found.
  ASSERT_OK(d_.engine->ForgetPreviousHub());
  EXPECT_FALSE(d_.engine->PreviousHub().Known);
  EXPECT_EQ(d_.engine->ReconnectPreviousHub(Context()).Message(),
            "this computer has no previous sync server to go back to");

  // A pinned key of another hub (from a link) is offered with an unknown
  // time; a loopback pin never is.
  const std::string key(32, '\x07');
  ASSERT_OK(d_.engine->saveHubPin("https://h1.relay.example", "h1", key, "link"));
  ASSERT_OK(d_.engine->saveHubPin("http://127.0.0.1:9999", "me", std::string(32, '\x09'), "loopback"));
  prev = d_.engine->PreviousHub();
  EXPECT_TRUE(prev.Known);
  EXPECT_EQ(prev.URL, "https://h1.relay.example");
  // This hub is known from its pin alone, with no record of when it was left, and 0 stands for
  // that.
  EXPECT_EQ(prev.LeftAt, 0);
  EXPECT_FALSE(prev.Fingerprint.empty());
  EXPECT_FALSE(prev.OneClick);
  // A pinned key identifies the hub but does not let this computer back in, so the user is asked
  // for a new link.
  EXPECT_EQ(d_.engine->ReconnectPreviousHub(Context()).Message(),
            "this computer cannot rejoin your sync server on its own \xE2\x80\x94 paste a new connection link from "
            "your sync server");
}

}  // namespace
}  // namespace kestiva::services::crossdevice
