// Cloud mode for accounts and groups over a real store, against the fake
// hub with a small store of sign-ins that answers like the hub's.
#include <gtest/gtest.h>

#include <map>

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/wipes.h"
#include "core/db/crossdevice/outbox.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using testdesk::Desktop;

// The hub's sign-in store: what was uploaded, per address; "wrap" seals the
// fetched secret to the device key it was given.
struct Standins {
  // Whole upload bodies as JSON. Tests also seed entries directly, to stand for a sign-in another
  // desktop uploaded, and then fill in just the fields their route reads.
  std::map<std::string, Json> held;
  // Read by the fetch route alone. A test that fetches a held account has to set it first, because
  // the sealed result is dereferenced without a check.
  std::string pub;               // the asking device's public key (raw)
  // Tested before the body is parsed, so a refused upload leaves held as it was.
  int upload_status = 204;       // another status refuses uploads
  std::string upload_body = "";  // the refusal's body
  // While set, the DELETE route returns before it erases, so the sign-in stays held just as on a
  // hub that never processed the request.
  bool delete_down = false;      // DELETE answers 503

  // The handlers capture this, so the object must stay at its address for as long as the hub may
  // serve requests.
  void Install(FakeHub& hub) {
    hub.Handle("POST", "/standin/credential", [this](const FakeHub::Request& r) {
      if (upload_status != 204) return FakeHub::Response{upload_status, upload_body};
      auto j = Json::parse(r.body);
      // The upload is filed under the address in its body, while the other routes look it up by
      // the account of the request. Both must be spelled the same for a later fetch or delete to
      // find it. A second upload for an address replaces the first.
      held[j["accountEmail"].get<std::string>()] = j;
      return FakeHub::Response{204, ""};
    });
    hub.Handle("GET", "/standin/credential/present", [this](const FakeHub::Request& r) {
      return FakeHub::Response{200, Json{{"present", held.count(r.account) > 0}}.dump()};
    });
    // Meta and sync keep nothing. Tests judge these two by the number of requests the hub
    // recorded.
    hub.Handle("POST", "/standin/credential/meta", [](const FakeHub::Request&) { return FakeHub::Response{204, ""}; });
    hub.Handle("POST", "/standin/sync", [](const FakeHub::Request&) { return FakeHub::Response{202, "{}"}; });
    hub.Handle("DELETE", "/standin/credential", [this](const FakeHub::Request& r) {
      if (delete_down) return FakeHub::Response{503, "down"};
      held.erase(r.account);
      return FakeHub::Response{204, ""};
    });
    hub.Handle("GET", "/standin/accounts", [this](const FakeHub::Request&) {
      Json list = Json::array();
      for (const auto& [k, v] : held) list.push_back(k);
      return FakeHub::Response{200, Json{{"accounts", list}}.dump()};
    });
    // An address that isn't held gets 404. Otherwise the stored secret goes back sealed to pub and
    // Base64 encoded, so the desktop must open it with its device key before it can store it.
    hub.Handle("GET", "/standin/credential/fetch", [this](const FakeHub::Request& r) {
      auto it = held.find(r.account);
      if (it == held.end()) return FakeHub::Response{404, "no credential held for this account"};
      auto box = keys::SealTo(pub, it->second["credential"].get<std::string>());
      return FakeHub::Response{200, Json{{"authType", it->second["authType"]},
                                         {"provider", it->second["provider"]},
                                         {"wrappedSecret", encryption::Base64Encode(*box)}}
                                        .dump()};
    });
  }
};

class CloudModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "cloud-mode-test-key", 0);
    auto h = FakeHub::Start();
    ASSERT_OK(h);
    hub_ = std::move(*h);
    // The routes are in place before the desktop is opened against the hub, so no request can
    // arrive ahead of its handler.
    standins_.Install(*hub_);
    d_.Open(kUUID, *hub_);
    ASSERT_OK(d_.engine->SetServerURL(hub_->BaseURL()));
    ASSERT_OK(d_.engine->storeTokens(hub_->token(), ""));
    // Collects the ids in call order, duplicates included. Comparing with a one-element vector
    // therefore also proves that the callback ran exactly once.
    d_.engine->OnAccountModeChanged = [this](int64_t id) { mode_changed_.push_back(id); };
    // The blanks around the host are deliberate: the upload test expects "smtp.example.com", which
    // shows that the value is trimmed on its way to the hub.
    ASSERT_OK(d_.db->Exec("UPDATE accounts SET smtp_host = ' smtp.example.com ', smtp_port = 465 WHERE id = ?",
                          {d_.account}));
  }
  // Seals the secret with the same encryption the engine has to undo before uploading. The auth
  // type is passed on as given, which lets a test plant an unsupported one such as "kerberos".
  void Password(int64_t account, const std::string& secret, const std::string& auth = "password") {
    auto sealed = encryption::Encrypt(secret);
    ASSERT_OK(sealed);
    ASSERT_OK(db::CreateAccountCredential(*d_.db, account, auth, *sealed, std::nullopt, std::nullopt));
  }
  bool Cloud(int64_t account) { return d_.One("SELECT cloud_mode FROM accounts WHERE id = ?", {account}) == "1"; }
  // The queued records of a namespace: key → deleted.
  std::map<std::string, bool> Queued(const std::string& ns) {
    // A failed query is reported and gives an empty map. Callers that index the result get false
    // for a missing key, so EXPECT_TRUE on an entry fails both when nothing was queued and when
    // the queued record is not a deletion.
    std::map<std::string, bool> out;
    auto rows = d_.db->Query("SELECT logical_key, deleted FROM metasync_outbox WHERE namespace = ?", {ns});
    EXPECT_OK(rows);
    if (!rows) return out;
    while (rows->Next()) out[rows->Text(0)] = rows->Int(1) != 0;
    return out;
  }

  static constexpr const char* kUUID = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  // Declared before d_ and so destroyed after it: the desktop goes away while its hub still
  // exists.
  std::unique_ptr<FakeHub> hub_;
  Standins standins_;
  Desktop d_;
  std::vector<int64_t> mode_changed_;
};

// The first call has to send the complete sign-in with the server settings and the group's
// identity; the second one finds the account already in cloud mode and held by the hub, and must
// not send the secret again.
TEST_F(CloudModeTest, EnableUploadsThisDevicesSignInOnceThenOnlyRefreshesWhatTheHubKeeps) {
  Password(d_.account, "s3cret");
  ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
  // Asserted before the lookup below, since operator[] on a missing address would insert an empty
  // entry instead of failing here.
  ASSERT_EQ(standins_.held.count("me@example.com"), 1u);
  const Json& up = standins_.held["me@example.com"];
  EXPECT_EQ(up["credential"], "s3cret");
  EXPECT_EQ(up["authType"], "password");
  EXPECT_EQ(up["imapHost"], "imap.example.com");
  EXPECT_EQ(up["imapPort"], 993);
  EXPECT_EQ(up["smtpHost"], "smtp.example.com");
  EXPECT_EQ(up["smtpPort"], 465);
  EXPECT_EQ(up["groupUuid"], kUUID);
  EXPECT_EQ(up["groupName"], "Personal");
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_EQ(mode_changed_, std::vector<int64_t>{d_.account});
  EXPECT_EQ(Queued("cloud_account"), (std::map<std::string, bool>{{"me@example.com", false}}));
  ASSERT_EQ(hub_->Count("/standin/sync"), 1u);

  // Again, with the account in cloud mode and held by the hub: no secret
  // goes up, only the group identity and the start.
  hub_->ClearRequests();
  ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
  // Count compares whole paths: this is 0 although "/standin/credential/meta", which begins the
  // same way, is counted once on the next line.
  EXPECT_EQ(hub_->Count("/standin/credential"), 0u);
  EXPECT_EQ(hub_->Count("/standin/credential/meta"), 1u);
  EXPECT_EQ(hub_->Count("/standin/sync"), 1u);
  // The counts say nothing about whom a request was for, so the account of the sync request is
  // checked on the recorded requests.
  for (const auto& r : hub_->Requests()) {
    if (r.path == "/standin/sync") { EXPECT_EQ(r.account, "me@example.com"); }
  }
}

// Covers the ways enabling can go without a usable local sign-in: the hub already holds one,
// nobody holds one, the local one has an unsupported type, and the hub refuses the upload.
TEST_F(CloudModeTest, EnableWithoutASignInHereSucceedsOnlyWhenTheHubHoldsOne) {
  const int64_t held = d_.AddAccount("held@example.com");
  const int64_t none = d_.AddAccount("none@example.com");
  const int64_t odd = d_.AddAccount("odd@example.com");
  Password(odd, "x", "kerberos");
  // Put into the store directly, so the hub holds a sign-in that this desktop never had.
  standins_.held["held@example.com"] = Json{{"credential", "from another desktop"}, {"authType", "password"}};

  ASSERT_OK(d_.engine->EnableCloudSync(Context(), held));
  EXPECT_TRUE(Cloud(held));

  Error e = d_.engine->EnableCloudSync(Context(), none);
  ASSERT_TRUE(e);
  // The error has a type of its own that carries the address, so callers can recognise this case
  // without matching message text.
  ASSERT_NE(FindNoDeviceCredential(e), nullptr);
  EXPECT_EQ(FindNoDeviceCredential(e)->Email, "none@example.com");
  EXPECT_FALSE(Cloud(none));
  // The failure leaves cloud_mode off but xdevice_sync_enabled on: the two flags are separate, and
  // a failed move does not switch the second one off.
  EXPECT_EQ(d_.One("SELECT xdevice_sync_enabled FROM accounts WHERE id = ?", {none}), "1");

  EXPECT_EQ(d_.engine->EnableCloudSync(Context(), odd).Message(),
            "odd@example.com: unsupported auth type \"kerberos\" for cloud sync");

  // A hub without Microsoft sign-in says so in its own words.
  standins_.upload_status = 422;
  // The machine-readable code in the body must come out as the full sentence expected below, not
  // as a raw status 422.
  standins_.upload_body = R"({"error":"microsoft_not_configured"})";
  Password(d_.account, "pw");
  EXPECT_EQ(d_.engine->EnableCloudSync(Context(), d_.account).Message(),
            "your sync server is not set up for Microsoft sign-in, so it cannot sync Outlook \xE2\x80\x94 update the "
            "sync server to a build with Microsoft sign-in, then try again");
  EXPECT_FALSE(Cloud(d_.account));
}

// Follows one deletion through its life: refused by the hub, kept as pending, held back at a
// different hub, delivered at the first one, and finally cancelled by a new upload.
TEST_F(CloudModeTest, ADeletionTheHubDidNotConfirmWaitsForTheNextCycleAtThatHub) {
  Password(d_.account, "s3cret");
  ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
  // Drops the id recorded by enabling, so the comparison after disabling sees just the new call.
  mode_changed_.clear();

  standins_.delete_down = true;
  // Disabling succeeds even though the hub answers 503. The local switch does not depend on the
  // hub; the unconfirmed deletion is remembered instead.
  ASSERT_OK(d_.engine->DisableCloudSync(Context(), d_.account));
  EXPECT_FALSE(Cloud(d_.account));
  // Leaving cloud mode does not turn the account off: sync_enabled stays 1.
  EXPECT_EQ(d_.One("SELECT sync_enabled FROM accounts WHERE id = ?", {d_.account}), "1");
  EXPECT_EQ(mode_changed_, std::vector<int64_t>{d_.account});
  EXPECT_TRUE(Queued("cloud_account")["me@example.com"]) << "other devices get the tombstone";
  EXPECT_EQ(d_.engine->PendingCredentialDeletions(), std::vector<std::string>{"me@example.com"});
  auto st = d_.engine->GetStatus();
  ASSERT_OK(st);
  EXPECT_EQ((*st)["pendingCredentialDeletions"], Json::array({"me@example.com"}));

  // On another hub the deletion is not sent: it belongs to the first one.
  auto other = FakeHub::Start();
  ASSERT_OK(other);
  Standins elsewhere;
  elsewhere.Install(**other);
  // The same address is held at the second hub too, so a deletion sent to the wrong place would
  // show up as a missing entry.
  elsewhere.held["me@example.com"] = Json{{"credential", "kept"}};
  ASSERT_OK(d_.engine->SetServerURL((*other)->BaseURL()));
  ASSERT_OK(d_.engine->storeTokens((*other)->token(), ""));
  d_.engine->retryPendingCredentialDeletions(Context());
  EXPECT_EQ(elsewhere.held.count("me@example.com"), 1u);
  // Still waiting after the retry: a hub that isn't the right one neither receives the deletion
  // nor uses it up.
  EXPECT_EQ(d_.engine->PendingCredentialDeletions().size(), 1u);

  // Back at the first hub, which answers again.
  ASSERT_OK(d_.engine->SetServerURL(hub_->BaseURL()));
  // The second hub's token was stored in between, so the first hub's has to be put back before
  // requests to it can be authorised.
  ASSERT_OK(d_.engine->storeTokens(hub_->token(), ""));
  standins_.delete_down = false;
  d_.engine->retryPendingCredentialDeletions(Context());
  EXPECT_EQ(standins_.held.count("me@example.com"), 0u);
  EXPECT_TRUE(d_.engine->PendingCredentialDeletions().empty());

  // A fresh upload supersedes a deletion still waiting.
  standins_.delete_down = true;
  // The account already left cloud mode above. Disabling it once more still asks for a deletion,
  // and with DELETE failing that leaves one entry waiting.
  ASSERT_OK(d_.engine->DisableCloudSync(Context(), d_.account));
  ASSERT_EQ(d_.engine->PendingCredentialDeletions().size(), 1u);
  // delete_down affects the DELETE route alone, so this upload goes through. The waiting deletion
  // has to go with it, or a later retry would erase the sign-in just uploaded.
  ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
  EXPECT_TRUE(d_.engine->PendingCredentialDeletions().empty());
  EXPECT_EQ(standins_.held.count("me@example.com"), 1u);
}

TEST_F(CloudModeTest, ACloudAccountDeletedHereIsWithdrawnFromTheOtherDevicesAndTheHub) {
  Password(d_.account, "s3cret");
  ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
  ASSERT_EQ(standins_.held.count("me@example.com"), 1u);
  // The row is gone before the withdrawal starts, which is why the next call takes the address and
  // not an account id.
  ASSERT_OK(db::DeleteAccountAndData(*d_.db, d_.account));

  d_.engine->WithdrawDeletedCloudAccount("me@example.com");
  EXPECT_TRUE(Queued("cloud_account")["me@example.com"]) << "other devices get the tombstone";
  // The hub would accept a DELETE here, yet the entry is still pending: withdrawing records the
  // deletion and leaves the sending to the retry.
  EXPECT_EQ(d_.engine->PendingCredentialDeletions(), std::vector<std::string>{"me@example.com"});
  // The next cycle sends the deletion, and the hub stops the account.
  d_.engine->retryPendingCredentialDeletions(Context());
  EXPECT_EQ(standins_.held.count("me@example.com"), 0u);
  EXPECT_TRUE(d_.engine->PendingCredentialDeletions().empty());
}

// For each row, checks the return value, whether the hub was asked at all, and, where something
// was fetched, what ended up in the database.
TEST_F(CloudModeTest, AFetchedSignInIsStoredSealedHereAndOnlyWhenMissing) {
  struct Case {
    const char* address;
    // An empty type means that nothing is placed in the hub's store for this address, so the fetch
    // gets 404.
    const char* auth;
    bool cloud, has_row;
    // The expected return value. It means that the account has a sign-in afterwards, not that one
    // was fetched: the row that already has its own also expects true.
    bool want;
  } cases[] = {
      {"pw@example.com", "app_password", true, false, true},
      {"oauth@example.com", "oauth2", true, false, true},
      {"local@example.com", "password", false, false, false},  // not in cloud mode: no request
      {"gone@example.com", "", true, false, false},            // the hub holds none
      {"here@example.com", "password", true, true, true},      // has a row: no request
  };
  auto pair = db::GetOrCreateDeviceKeypair(*d_.db);
  ASSERT_OK(pair);
  // The hub seals to this key. It must be the desktop's own device key, or the fetched secret
  // could not be opened here.
  standins_.pub = pair->pub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const int64_t id = d_.AddAccount(c.address);
    ASSERT_OK(db::SetAccountCloudMode(*d_.db, id, c.cloud));
    if (*c.auth) standins_.held[c.address] = Json{{"credential", std::string("secret-of-") + c.address}, {"authType", c.auth}, {"provider", "gmail"}};
    if (c.has_row) Password(id, "mine");
    hub_->ClearRequests();
    EXPECT_EQ(d_.engine->FetchCloudCredentialIfMissing(id), c.want);
    const bool asked = hub_->Count("/standin/credential/fetch") > 0;
    // A request is expected just for a cloud account without a local row; the 404 case counts as
    // asked although it returns false.
    EXPECT_EQ(asked, c.cloud && !c.has_row);
    // The remaining checks apply to a secret that was really fetched. Rows without a result have
    // nothing to read, and the existing row holds "mine".
    if (!c.want || c.has_row) continue;
    auto cred = db::GetAccountCredential(*d_.db, id);
    ASSERT_OK(cred);
    EXPECT_EQ(cred->AuthType, c.auth);
    const auto& sealed = std::string(c.auth) == "oauth2" ? cred->RefreshTokenEncrypted : cred->PasswordEncrypted;
    ASSERT_TRUE(sealed.has_value());
    EXPECT_NE(*sealed, std::string("secret-of-") + c.address) << "never stored in the clear";
    auto opened = encryption::Decrypt(*sealed);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, std::string("secret-of-") + c.address);
    if (std::string(c.auth) == "oauth2") {
      // The hub answered with provider "gmail" and no scope. The stored provider name and the
      // scope are thus worked out on this side.
      EXPECT_EQ(cred->OAuthProvider.value_or(""), "google");
      EXPECT_EQ(cred->OAuthScope.value_or(""), "https://www.googleapis.com/auth/gmail.modify");
    }
  }
}

// The rounds share one desktop and one hub, so each round first restores what the previous one
// took away: session, group marker and cloud mode.
TEST_F(CloudModeTest, TeardownScopes) {
  Password(d_.account, "s3cret");
  struct Case {
    const char* scope;
    const char* error;
    // True for the one scope that also removes the sign-in at the hub and the group marker; the
    // other accepted scopes, "" and "device", leave both in place.
    bool hub_forgets;
  } cases[] = {
      {"Everywhere", "unknown teardown scope \"Everywhere\"", false},
      {"", "", false},
      {"device", "", false},
      {"everywhere", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // A successful teardown empties the bearer, and enabling in the next round needs one again.
    ASSERT_OK(d_.engine->storeTokens(hub_->token(), ""));
    ASSERT_OK(db::SetUserSetting(*d_.db, "cloud_group", kUUID, "1"));
    ASSERT_OK(d_.engine->EnableCloudSync(Context(), d_.account));
    // Empties the recorded events, so the count of "setup:changed" below covers the teardown and
    // not the enabling before it.
    d_.events->Take();
    Error e = d_.engine->TeardownCloudSync(Context(), c.scope);
    // The scope is matched with its case: "Everywhere" is refused, and it must be refused before
    // anything is changed.
    if (*c.error) {
      EXPECT_EQ(e.Message(), c.error);
      EXPECT_TRUE(Cloud(d_.account)) << "nothing changed";
      EXPECT_FALSE(d_.engine->Bearer().empty());
      continue;
    }
    ASSERT_OK(e);
    EXPECT_FALSE(Cloud(d_.account));
    EXPECT_EQ(standins_.held.count("me@example.com") == 0, c.hub_forgets);
    EXPECT_EQ(d_.One("SELECT value FROM user_settings WHERE scope = 'cloud_group' AND key = ?", {kUUID}),
              c.hub_forgets ? "" : "1");
    EXPECT_EQ(d_.One("SELECT value FROM user_settings WHERE scope = 'global' AND key = 'crossdevice_sync.enabled'"),
              "0");
    EXPECT_TRUE(d_.engine->Bearer().empty()) << "the session is forgotten";
    EXPECT_EQ(d_.events->Count("setup:changed"), 1);
    // Teardown has just written "0" here; the next round starts with the feature on again.
    ASSERT_OK(db::SetUserSetting(*d_.db, "global", "crossdevice_sync.enabled", "1"));
  }
}

// Runs two groups through start, narrowing and stop. The stranger without a sign-in stays in the
// first group throughout, to show that one failing account does not hold back the others.
TEST_F(CloudModeTest, GroupsStartStopAndAccountsFollowTheirGroup) {
  // The start pushes the outbox and escrows the key.
  auto pairing = kestiva::testing::FakeHubPairing::Attach(*hub_);
  auto records = kestiva::testing::FakeHubRecords::Attach(*hub_);
  auto key = keys::NewDEK();
  ASSERT_OK(key);
  // The desktop needs a data key of its own here, because starting escrows it at the hub.
  ASSERT_OK(d_.engine->storeDEK(std::string_view(*key)));
  Password(d_.account, "s3cret");
  const int64_t stranger = d_.AddAccount("stranger@example.com");  // no sign-in anywhere
  db::NewAccountGroup ng;
  ng.Name = "Work";
  auto work = db::CreateAccountGroup(*d_.db, ng);
  ASSERT_OK(work);
  db::NewAccount na;
  na.GroupID = work->ID;
  na.Email = "work@example.com";
  na.Provider = "imap";
  na.IMAPHost = "imap.example.com";
  na.IMAPPort = 993;
  auto w = db::CreateAccount(*d_.db, na);
  ASSERT_OK(w);
  Password(w->ID, "w0rk");

  // An empty selection is an error, not a request to switch all groups off.
  EXPECT_EQ(d_.engine->StartCloudSync(Context(), {}).Message(), "select at least one group to sync");

  // Both groups on; the stranger cannot move and says so.
  auto on = d_.engine->EnableGroupCloudSync(Context(), work->ID);
  ASSERT_OK(on);
  ASSERT_EQ(on->size(), 1u);
  EXPECT_TRUE((*on)[0].OK);
  Error started = d_.engine->StartCloudSync(Context(), {d_.group, work->ID});
  // rfind with position 0 finds the text only at the very start, so this is a prefix check; the
  // rest of the stranger's message is left open.
  EXPECT_EQ(started.Message().rfind("cloud sync is on, but 1 account(s) still need attention \xE2\x80\x94 "
                                    "stranger@example.com: this device doesn't hold",
                                    0),
            0u)
      << started.Message();
  EXPECT_TRUE(Cloud(d_.account));
  EXPECT_FALSE(Cloud(stranger));
  EXPECT_TRUE(Cloud(w->ID));

  // Only Personal now: Work goes back to local everywhere first.
  Error only = d_.engine->StartCloudSync(Context(), {d_.group});
  // An error here does not mean that nothing happened: the checks below show that Work was still
  // taken out of cloud mode.
  EXPECT_TRUE(only);  // the stranger still needs attention
  EXPECT_FALSE(Cloud(w->ID));
  EXPECT_EQ(standins_.held.count("work@example.com"), 0u);
  auto status = d_.engine->GroupSyncStatus(work->ID);
  ASSERT_OK(status);
  EXPECT_FALSE(status->Enabled);
  EXPECT_FALSE(status->Accounts[0].MetaSync) << "its flag follows the marker";

  // Off lists only the accounts that were in cloud mode.
  auto off = d_.engine->DisableGroupCloudSync(Context(), d_.group);
  ASSERT_OK(off);
  // The group has two accounts, but the stranger never reached cloud mode, so there is a single
  // result.
  ASSERT_EQ(off->size(), 1u);
  EXPECT_EQ((*off)[0].Email, "me@example.com");
  // Group records are queued under the group's UUID, and true marks this one as a deletion.
  EXPECT_EQ(Queued("account_group")[kUUID], true);

  // A new account in a group without marker gets its flag cleared even
  // though it was never in cloud mode.
  ASSERT_OK(db::SetAccountCrossDeviceSync(*d_.db, stranger, true));
  ASSERT_OK(d_.engine->ReconcileAccountGroupSync(Context(), stranger));
  EXPECT_EQ(d_.One("SELECT xdevice_sync_enabled FROM accounts WHERE id = ?", {stranger}), "0");
  // In a group with the marker it moves.
  auto again = d_.engine->EnableGroupCloudSync(Context(), work->ID);
  ASSERT_OK(again);
  ASSERT_OK(d_.engine->ReconcileAccountGroupSync(Context(), w->ID));
  EXPECT_TRUE(Cloud(w->ID));
  // No group has this id, so the call must fail and not return an empty list of results.
  EXPECT_FALSE(d_.engine->EnableGroupCloudSync(Context(), work->ID + 100));
}

}  // namespace
}  // namespace kestiva::services::crossdevice
