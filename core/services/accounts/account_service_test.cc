// The account service over a real database file: groups, account creation,
// aliases and their cross-device records, the client override, the life
// cycle with the sync engine's hooks, signatures and default senders.
#include "core/services/accounts/account_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/db/accounts/settings.h"
#include "core/db/attachments/attachments.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/encryption/aes.h"
#include "core/netguard/netguard.h"
#include "core/services/detached/detached.h"

namespace kestiva::services::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One emitted event with its own copy of the payload, so a test can look at it after the call that
// emitted it has returned.
struct Recorded {
  std::string name;
  Json payload;
};

// Resync emits from a background task while the test thread polls, so Emit and Names share the
// mutex. Tests that touch the events vector directly do so without the lock, which holds up as
// long as no task of the account is still emitting at that point.
class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back({name, payload});
  }
  bool IsAppFocused() const override { return false; }
  // Folds the payload's "reason" into the name, so one string comparison checks both: an
  // accounts:changed event with reason deleted reads "accounts:changed/deleted", and a payload
  // without a reason gives the bare name. The reason has to be a string, since get throws on
  // another type.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e.name + (e.payload.contains("reason") ? "/" + e.payload["reason"].get<std::string>() : ""));
    return out;
  }
  std::mutex mu;
  std::vector<Recorded> events;
};

// The defaulted equality compares the fields one by one, deleted flag included, which lets
// ElementsAre check whole records and their order in a single expectation. The payload is compared
// as text, so the order of its JSON keys counts.
struct Record {
  std::string kind, key, payload;
  bool deleted;
  bool operator==(const Record&) const = default;
};
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Record. Without it a failed match would print raw bytes instead of the fields.
void PrintTo(const Record& r, std::ostream* os) {
  *os << r.kind << " " << r.key << " " << r.payload << (r.deleted ? " deleted" : "");
}

// Unlike the emitter this has no lock. The tests read it on the thread that called the service,
// after the publishing call has returned.
class RecordingQueue : public ConfigRecordQueue {
 public:
  void EnqueueConfigChange(const std::string& kind, const std::string& key, const std::string& payload,
                           bool deleted) override {
    records.push_back({kind, key, payload, deleted});
  }
  void EnqueueGroupRecord(int64_t group_id, bool deleted) override { groups.emplace_back(group_id, deleted); }
  std::vector<Record> records;
  std::vector<std::pair<int64_t, bool>> groups;
};

// Stands in for the sync engine, which implements SyncControl; each call is
// logged with what the database held at that moment.
class SyncLog : public SyncControl {
 public:
  explicit SyncLog(std::shared_ptr<db::Database> d) : db_(std::move(d)) {}
  void CancelAccountWork(int64_t id) override { Note("cancel", id); }
  void StopAccount(int64_t id) override { Note("stop", id); }
  void RestartAccount(int64_t id) override { Note("restart", id); }
  // The error is logged and returned on the background task of a resync, so a test sets
  // rediscover_error before it starts the resync. The default empty Error means success.
  Error RediscoverFolders(const Context&, int64_t id) override {
    Note("rediscover", id);
    return rediscover_error;
  }
  // The order matters: the call is logged before seed_started is released, so a test that wakes
  // from Wait already finds "seed 30" in the log. A test that reaches this point must have called
  // seed_started.Add(1) before starting the resync. With block_seed set the call stays here until
  // its context is cancelled and then returns the context's error.
  Error SeedHistory(const Context& ctx, int64_t id, int days) override {
    Note("seed " + std::to_string(days), id);
    seed_started.Done();
    if (block_seed) {
      ctx.Wait();
      seed_saw_cancel = true;
      return ctx.Err();
    }
    return {};
  }
  void MarkAllViewsDirty() override { Note("dirty", 0); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Whether the account row existed when `call` was made.
  bool RowExistedAt(const std::string& call) {
    // Gives false both when the call was never made and when the row was gone at the time, so
    // tests check Calls as well. A call made several times keeps the answer of its latest run,
    // because the map holds one entry per name.
    std::lock_guard<std::mutex> l(mu_);
    auto it = row_at_.find(call);
    return it != row_at_.end() && it->second;
  }

  Error rediscover_error;
  bool block_seed = false;
  // Atomic because the seed's background task writes it while the test thread reads it.
  std::atomic<bool> seed_saw_cancel{false};
  WaitGroup seed_started;

 private:
  // The row count is read before the lock is taken, so the mutex is not held during a database
  // query. A failed query counts as a missing row. The "dirty" call concerns no single account and
  // passes 0, so its row entry has no meaning.
  void Note(const std::string& what, int64_t id) {
    db::Row r = db_->QueryRow("SELECT COUNT(*) FROM accounts WHERE id = ?", {id});
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(what);
    row_at_[what] = r.ok() && r.Int64(0) > 0;
  }
  std::shared_ptr<db::Database> db_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> row_at_;
};

// Runs the service against the database of the mail store fixture, which also supplies the group_
// and account_ the tests start from. The hooks set in SetUp replace the network, and a test that
// needs the sync engine, the record queue or group sync plugs in its own double. Hooks left unset
// matter too: the test of a resync without a sync engine depends on that.
class AccountServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The switch lives outside the fixture, so it is reset here and again in TearDown. The
    // refusals of private hosts below need it off, and a test that turned it on would otherwise
    // change the ones that run after it.
    netguard::SetAllowPrivateForTesting(false);
    svc_.DB = db_;
    svc_.Events = events_;
    // No SMTP server here: the sign-in check only records what it was asked.
    svc_.CheckSendLogin = [this](const Context&, const std::string& host, int port, const std::string& address,
                                 const std::string& password) {
      std::lock_guard<std::mutex> l(send_checks_mu_);
      // One entry reads "host:port address password". Tests compare the whole string, so it shows
      // which server was chosen, which login name was used and that the password arrived as
      // expected.
      send_checks_.push_back(host + ":" + std::to_string(port) + " " + address + " " + password);
      // An empty Error lets the sign-in pass. A test sets this member to make the server refuse,
      // and the value stays in force until it is set again.
      return send_check_result_;
    };
  }
  std::vector<std::string> SendChecks() {
    std::lock_guard<std::mutex> l(send_checks_mu_);
    return send_checks_;
  }
  // True once no background task of the account is running.
  bool AccountWorkEnded(int64_t account) {
    // The search text ends in a slash, so a scope that is merely the beginning of a longer one
    // does not match.
    const std::string scope = AccountScope(account) + "/";
    // Polls up to 1000 times with 10 ms pauses, so about ten seconds. After that the result is
    // false and the caller's assertion fails, instead of the test hanging on a task that never
    // ends.
    for (int i = 0; i < 1000; ++i) {
      if (LiveDetachedNames().find(scope) == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void TearDown() override {
    netguard::SetAllowPrivateForTesting(false);
    MailStoreTest::TearDown();
  }
  // A failed ASSERT in a helper returns from the helper alone: the test is marked as failed but
  // carries on with its next line. The message holds the SQL so the failing statement can be
  // found.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Sets the flag of one account straight in the table. Without it, changes to that account are
  // stored but not published, as the alias test shows.
  void EnableCrossDevice(int64_t account) {
    Exec("UPDATE accounts SET xdevice_sync_enabled = 1 WHERE id = ?", {account});
  }
  // Looks up by address rather than id, because a refused creation returns no id to search for.
  int64_t AccountRows(const std::string& email) {
    return Count("SELECT COUNT(*) FROM accounts WHERE email = ?", {email});
  }
  // A complete record that creation accepts when the IMAP host is public. The IMAP host is a
  // parameter because both the private address check and the guessed SMTP host depend on it; tests
  // overwrite the SMTP fields where those are the subject.
  static db::NewAccount PasswordAccount(int64_t group, const std::string& email, const std::string& imap_host) {
    db::NewAccount a;
    a.GroupID = group;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = imap_host;
    a.IMAPPort = 993;
    a.SMTPHost = "smtp.example.com";
    a.SMTPPort = 587;
    a.AuthMethod = "password";
    return a;
  }

  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  AccountService svc_;
  std::mutex send_checks_mu_;
  std::vector<std::string> send_checks_;  // guarded by send_checks_mu_
  Error send_check_result_;
};

// ---- Groups and account records ----------------------------------------------------------

TEST_F(AccountServiceTest, DefaultGroupsCompareNamesCaseSensitively) {
  // Renames the fixture's group to lower case, which must not count as the default "Personal". The
  // existing "Work" is an exact match, so it is not added again, and its missing colour is left
  // alone.
  Exec("UPDATE account_groups SET name = 'personal' WHERE id = ?", {group_});
  ASSERT_OK(svc_.CreateAccountGroup("Work", std::nullopt, std::nullopt, 5));
  ASSERT_OK(svc_.EnsureDefaultAccountGroups());
  ASSERT_OK(svc_.EnsureDefaultAccountGroups());  // a second start adds nothing
  auto groups = svc_.GetAccountGroups();
  ASSERT_OK(groups);
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.Name + ":" + g.Color.value_or("-"));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("personal:-", "Personal:#4F46E5", "Work:-"));
}

TEST_F(AccountServiceTest, SyncTransportAcceptsOnlyTheKnownFour) {
  int64_t gmail = AddAccount("g@gmail.com");
  Exec("UPDATE accounts SET provider = 'gmail' WHERE id = ?", {gmail});
  struct Case {
    int64_t account;
    std::string transport, want_error, want_stored;
  } cases[] = {
      {account_, "IMAP", "unknown sync transport \"IMAP\"", ""},
      {account_, "graph_api", "", "graph_api"},
      {account_, "", "", ""},
      {gmail, "imap", "gmail accounts always sync over the Gmail API; IMAP is not available", ""},
      {gmail, "gmail_api", "", "gmail_api"},
  };
  // The rows share two accounts, so their order matters. The second row stores graph_api and the
  // third clears it with an empty transport. A refused value must leave what was stored before,
  // which is why the column is read back after errors too.
  for (const auto& c : cases) {
    Error err = svc_.SetAccountSyncTransport(c.account, c.transport);
    EXPECT_EQ(err.Message(), c.want_error) << c.transport;
    EXPECT_EQ(*db::AccountSyncTransport(db(), c.account), c.want_stored) << c.transport;
  }
}

TEST_F(AccountServiceTest, CreateAccountStoresSealedSecretsAndNullForEmptyOnes) {
  // Passes three kinds of secret at once: a password, an empty access token and no refresh token.
  // The last two must both end up as null in the credential row.
  auto a = svc_.CreateAccountWithCredentials("app_password", std::string("hunter2"), std::string(""), std::nullopt,
                                             PasswordAccount(group_, "new@example.com", "93.184.216.34"));
  ASSERT_OK(a);
  EXPECT_EQ(a->Email, "new@example.com");
  EXPECT_EQ(a->SMTPHost.value_or(""), "smtp.example.com");
  // A new account counts as unfinished until MarkAccountSetupCompleted is called. Creating the
  // same address again relies on this flag to tell a retry from a duplicate.
  EXPECT_FALSE(a->SetupCompleted);
  auto cred = db::GetAccountCredential(db(), a->ID);
  ASSERT_OK(cred);
  EXPECT_EQ(cred->AuthType, "app_password");
  ASSERT_TRUE(cred->PasswordEncrypted);
  // Checks both directions: the column must differ from the typed password, and decrypting it must
  // give that password back.
  EXPECT_NE(*cred->PasswordEncrypted, "hunter2");
  EXPECT_EQ(*encryption::Decrypt(*cred->PasswordEncrypted), "hunter2");
  EXPECT_FALSE(cred->AccessTokenEncrypted);
  EXPECT_FALSE(cred->RefreshTokenEncrypted);

  // A present but empty password passes the "one secret" rule and is null.
  auto empty = svc_.CreateAccountWithCredentials("password", std::string(""), std::nullopt, std::nullopt,
                                                 PasswordAccount(group_, "empty@example.com", "93.184.216.34"));
  ASSERT_OK(empty);
  EXPECT_FALSE(db::GetAccountCredential(db(), empty->ID)->PasswordEncrypted);
}

TEST_F(AccountServiceTest, CreateAccountRefusalsWriteNothing) {
  const std::string not_public = "Kestiva only connects to public mail servers.";
  // Each row breaks one rule. The loopback row has blanks around the address, so the host must be
  // trimmed before it is judged, and it names no SMTP host, which leaves the IMAP host as the one
  // possible cause of the refusal.
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::string imap_host;
    std::optional<std::string> smtp_host;
    std::string want;
  } cases[] = {
      {"no secret at all", std::nullopt, "93.184.216.34", "93.184.216.34",
       "either password or access token is required"},
      {"private IMAP host", "pw", "10.1.2.3", "93.184.216.34", not_public},
      {"loopback IMAP host with blanks", "pw", " 127.0.0.1 ", std::nullopt, not_public},
      {"private SMTP host", "pw", "93.184.216.34", "192.168.1.1", not_public},
  };
  for (const auto& c : cases) {
    db::NewAccount na = PasswordAccount(group_, "refused@example.com", c.imap_host);
    na.SMTPHost = c.smtp_host;
    auto r = svc_.CreateAccountWithCredentials("password", c.password, std::nullopt, std::nullopt, na);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // Reads as an implication: if the expected text is the one about public servers, the error
    // must also carry ErrPrivateAddress for callers that test with Is. The row without a secret is
    // exempt.
    EXPECT_TRUE(Is(r.error(), netguard::ErrPrivateAddress) || c.want != not_public) << c.name;
    EXPECT_EQ(AccountRows("refused@example.com"), 0) << c.name;
  }
}

TEST_F(AccountServiceTest, APasswordIsProvedAtTheSMTPServerBeforeTheAccountIsStored) {
  // Shows how the server to ask is worked out. A given host with port 0 gets 587; without a host,
  // an IMAP name starting with "imap." turns into the same name starting with "smtp."; a bare IP
  // address yields no name, so the check receives an empty host and port 0 and decides by itself.
  struct Case {
    const char* name;
    std::optional<std::string> smtp_host;
    std::optional<int64_t> smtp_port;
    std::string provider, imap_host;
    std::string asked;  // host:port the check was asked about
  } cases[] = {
      {"as typed", "smtp.example.com", 587, "imap", "93.184.216.34", "smtp.example.com:587"},
      {"port left at 0", "smtp.example.com", 0, "imap", "93.184.216.34", "smtp.example.com:587"},
      {"from the IMAP host", std::nullopt, std::nullopt, "imap", "imap.example.com", "smtp.example.com:587"},
      {"nothing known: the check decides", std::nullopt, std::nullopt, "imap", "93.184.216.34", ":0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh address per row keeps the rows apart, because creating an unfinished address again
    // would replace the account of an earlier row.
    db::NewAccount na = PasswordAccount(group_, "smtp" + std::to_string(++n) + "@example.com", c.imap_host);
    na.Provider = c.provider;
    na.SMTPHost = c.smtp_host;
    na.SMTPPort = c.smtp_port;
    send_checks_.clear();
    ASSERT_OK(svc_.CreateAccountWithCredentials("password", std::string("pw"), std::nullopt, std::nullopt, na));
    // ElementsAre with a single entry also proves that the server was asked exactly once.
    EXPECT_THAT(SendChecks(), ElementsAre(c.asked + " " + na.Email + " pw"));
  }

  // A refusal stores nothing and comes back as it is.
  send_check_result_ = Error::New("smtp auth: 535 5.7.8 Authentication credentials invalid");
  db::NewAccount refused = PasswordAccount(group_, "refused-smtp@example.com", "93.184.216.34");
  auto r = svc_.CreateAccountWithCredentials("password", std::string("bad"), std::nullopt, std::nullopt, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), send_check_result_.Message());
  EXPECT_EQ(AccountRows("refused-smtp@example.com"), 0);

  // Token accounts and empty passwords have nothing to prove.
  send_checks_.clear();
  // Back to success, so from here a sign-in check would pass unnoticed. That is why the proof for
  // token accounts and empty passwords is the empty log at the end, not the successful creation.
  send_check_result_ = Error();
  ASSERT_OK(svc_.CreateAccountWithCredentials("oauth2", std::nullopt, std::string("tok"), std::nullopt,
                                              PasswordAccount(group_, "token@example.com", "93.184.216.34")));
  ASSERT_OK(svc_.CreateAccountWithCredentials("password", std::string(""), std::nullopt, std::nullopt,
                                              PasswordAccount(group_, "nopw@example.com", "93.184.216.34")));
  EXPECT_TRUE(SendChecks().empty());
}

TEST_F(AccountServiceTest, CreateAccountReplacesAFailedOnboardingButNotACompletedAccount) {
  db::NewAccount na = PasswordAccount(group_, "again@example.com", "93.184.216.34");
  auto first = svc_.CreateAccountWithCredentials("password", std::string("one"), std::nullopt, std::nullopt, na);
  ASSERT_OK(first);
  // The first account was never marked as completed, so the same address is taken as a new
  // attempt. The old row and its credentials go, and the replacement has its own id.
  auto second = svc_.CreateAccountWithCredentials("password", std::string("two"), std::nullopt, std::nullopt, na);
  ASSERT_OK(second);
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(AccountRows("again@example.com"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_credentials WHERE account_id = ?", {first->ID}), 0);

  ASSERT_OK(svc_.MarkAccountSetupCompleted(second->ID));
  auto third = svc_.CreateAccountWithCredentials("password", std::string("3"), std::nullopt, std::nullopt, na);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(),
            "account again@example.com is already added — remove it first if you want to re-onboard");
  // The refusal must come before anything is replaced: the completed account still holds the
  // password "two", not the "3" of the refused attempt.
  EXPECT_EQ(*encryption::Decrypt(*db::GetAccountCredential(db(), second->ID)->PasswordEncrypted), "two");
}

TEST_F(AccountServiceTest, CreateAccountReconcilesGroupSyncAndLogsItsFailure) {
  // Logs the id before it returns its result, so a failing reconcile is visible too. It starts out
  // failing, since account creation is tested first.
  struct Reconciler : GroupSyncReconciler {
    Error ReconcileAccountGroupSync(int64_t id) override {
      seen.push_back(id);
      return fail ? Error::New("hub unreachable") : Error();
    }
    std::vector<int64_t> seen;
    bool fail = true;
  };
  auto rec = std::make_shared<Reconciler>();
  svc_.GroupSync = rec;
  std::vector<int64_t> local;
  // Captures the local vector by reference, so the hook is valid only while this test body runs.
  svc_.AutoLocalSync = [&](int64_t id) { local.push_back(id); };
  auto a = svc_.CreateAccountWithCredentials("password", std::string("pw"), std::nullopt, std::nullopt,
                                             PasswordAccount(group_, "hooks@example.com", "93.184.216.34"));
  ASSERT_OK(a);  // the failed reconcile is only logged
  EXPECT_THAT(rec->seen, ElementsAre(a->ID));
  // The local sync hook is not reached when the reconcile has failed, although the account itself
  // was created.
  EXPECT_TRUE(local.empty());

  rec->fail = false;
  // Moving the account to the group it is already in still reconciles. This time that succeeds, so
  // the local sync hook runs as well.
  Error moved = svc_.UpdateAccountGroup(a->ID, group_);
  EXPECT_FALSE(moved) << moved.Message();
  EXPECT_THAT(local, ElementsAre(a->ID));
  rec->fail = true;
  int64_t other = db::CreateAccountGroup(db(), {"Other", std::nullopt, std::nullopt, 3})->ID;
  // Here the failure is reported, unlike at creation, but the move is not rolled back. The message
  // has to say both, and the next check confirms that the account really is in the new group.
  EXPECT_EQ(svc_.UpdateAccountGroup(a->ID, other).Message(),
            "the account moved, but its cloud sync needs attention: hub unreachable");
  EXPECT_EQ(db::GetAccount(db(), a->ID)->GroupID, other);
}

// ---- Aliases and the client override ----------------------------------------------------------

TEST_F(AccountServiceTest, AliasChangesArePublishedOnlyForSyncedAccounts) {
  auto queue = std::make_shared<RecordingQueue>();
  svc_.Metasync = queue;
  // Exists so that its address can be refused as an alias further down.
  int64_t other = AddAccount("other@example.com");

  // Cross-device sync off for the account: stored, not published.
  ASSERT_OK(svc_.AddAccountAlias(account_, "Quiet <Quiet@Example.com>"));
  EXPECT_TRUE(queue->records.empty());

  EnableCrossDevice(account_);
  // Blanks and capitals are given on purpose. The published key must hold the trimmed, lower-case
  // form, or the later removal, typed in lower case, would produce a different key.
  ASSERT_OK(svc_.AddAccountAlias(account_, " Me.Too@Example.COM "));
  ASSERT_OK(svc_.AddAccountDomainAlias(account_, "@Example.ORG"));
  ASSERT_OK(svc_.RemoveAccountAlias(account_, "me.too@example.com"));
  ASSERT_OK(svc_.RemoveAccountDomainAlias(account_, "example.org"));
  // Refusals of the store come back unchanged and publish nothing.
  EXPECT_EQ(svc_.AddAccountAlias(account_, "other@example.com").Message(),
            "other@example.com is already a connected account, not an alias");
  EXPECT_EQ(svc_.AddAccountAlias(account_, "nope").Message(), "not an email address: \"nope\"");
  EXPECT_EQ(svc_.AddAccountDomainAlias(account_, "example.com").Message(),
            "example.com is already this account's domain");
  (void)other;

  // The key joins the account's address and the alias with a bar, and a domain alias keeps its
  // leading @, which tells it from a mailbox alias. The payload is an empty object because the key
  // says everything; a removal is the same record with the deleted flag. The alias added before
  // sync was enabled does not appear.
  EXPECT_THAT(queue->records, ElementsAre(Record{"account_alias", "me@example.com|me.too@example.com", "{}", false},
                                          Record{"account_alias", "me@example.com|@example.org", "{}", false},
                                          Record{"account_alias", "me@example.com|me.too@example.com", "{}", true},
                                          Record{"account_alias", "me@example.com|@example.org", "{}", true}));
  // The alias added with a display name was reduced to its bare lower-case address.
  EXPECT_THAT(*svc_.ListAccountAliases(account_), ElementsAre("quiet@example.com"));
  EXPECT_TRUE(svc_.ListAccountDomainAliases(account_)->empty());
}

TEST_F(AccountServiceTest, OAuthOverrideKeepsTheSecretSealedAndNeverReturnsIt) {
  // A secret made of blanks counts as missing, and the client id given with it must not be stored
  // on its own.
  EXPECT_EQ(svc_.SetOAuthOverride(" id ", "   ").Message(), "both client_id and client_secret are required");
  EXPECT_FALSE(svc_.GetOAuthOverride()->Configured);

  ASSERT_OK(svc_.SetOAuthOverride(" my-id.apps ", " s3cret "));
  auto st = svc_.GetOAuthOverride();
  ASSERT_OK(st);
  EXPECT_TRUE(st->Configured);
  EXPECT_EQ(st->ClientID, "my-id.apps");
  // Reads the column directly, because GetAppSetting opens the sealed value, as the check after
  // next shows. Only the raw read can prove that the secret is not stored in plain text.
  db::Row raw = db().QueryRow("SELECT value FROM app_settings WHERE key = ?", {kGoogleClientSecretSetting});
  ASSERT_TRUE(raw.ok());
  EXPECT_THAT(raw.Text(0), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(db::GetAppSetting(db(), kGoogleClientSecretSetting)->value, "s3cret");

  ASSERT_OK(svc_.ClearOAuthOverride());
  st = svc_.GetOAuthOverride();
  EXPECT_FALSE(st->Configured);
  EXPECT_EQ(st->ClientID, "");
}

// ---- Life cycle ------------------------------------------------------------------------------

TEST_F(AccountServiceTest, DeleteConfirmation) {
  // The rows work on one account, so the accepting row has to come last. The word itself is
  // case-sensitive, since "delete" is refused, while the account's address may have capitals and
  // surrounding blanks. The address of another account is refused.
  struct Case {
    std::string confirmation;
    bool accepted;
  } cases[] = {{"delete", false}, {"DELETE!", false}, {"someone@example.com", false}, {"  ME@EXAMPLE.COM \t", true}};
  for (const auto& c : cases) {
    Error err = svc_.DeleteAccount(account_, c.confirmation);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.confirmation << ": " << err.Message();
      EXPECT_EQ(AccountRows("me@example.com"), 0);
    } else {
      EXPECT_EQ(err.Message(),
                "confirmation does not match — type \"DELETE\" or the account email (me@example.com) to confirm")
          << c.confirmation;
      EXPECT_EQ(AccountRows("me@example.com"), 1);
    }
  }
}

TEST_F(AccountServiceTest, DeleteStopsTheAccountsWorkBeforeItsRowsGoAndLeavesNothingBehind) {
  auto sync = std::make_shared<SyncLog>(db_);
  svc_.Sync = sync;
  int64_t other = AddAccount("other@example.com");
  // The mark must survive while an account remains and be emptied with the last one, which the two
  // deletions of this test cover in turn.
  ASSERT_OK(db::SetAppSetting(db(), kLocalHubAdoptedSetting, "1", false));

  // A cached attachment file of the account, and one outside the cache that
  // a row must never get removed.
  std::string cache = dir_.path() + "/attachments";
  std::filesystem::create_directories(cache);
  db::SetAttachmentCacheDir(db(), cache);
  std::string cached = cache + "/a.pdf", outside = dir_.path() + "/keep.txt";
  std::ofstream(cached) << "x";
  std::ofstream(outside) << "x";
  Insert({.id = "m1"});
  // The attachment row names one file inside the cache and, as its preview, one outside. Deleting
  // the account may remove the first and must leave the second, so a path in a row is not enough
  // reason to delete a file.
  Exec(
      "INSERT INTO attachments (email_id, account_id, part_num, filename, mime_type, local_path, preview_path) "
      "VALUES ('m1', ?, '2', 'a.pdf', 'application/pdf', ?, ?)",
      {account_, cached, outside});
  Exec("INSERT INTO account_credentials (account_id, auth_type) VALUES (?, 'password')", {account_});

  // A detached task of the account, running until its scope is cancelled.
  Signal task_ended;
  // The task waits on its context and so ends through cancellation alone. It refers to the local
  // task_ended, which is why the test waits for the signal after the deletion.
  GoDetached(AccountScope(account_), "test work", [&](const Context& ctx) {
    ctx.Wait();
    task_ended.Notify();
  });

  ASSERT_OK(svc_.DeleteAccount(account_, "DELETE"));
  EXPECT_TRUE(task_ended.WaitFor(std::chrono::seconds(5)));
  auto calls = sync->Calls();
  // A fatal check, because the lines below index into the list.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "cancel");
  EXPECT_EQ(calls[1], "stop");
  // Work has to be cancelled and stopped while the account row still exists. In the reverse order,
  // a task still running could write for an account whose rows are already gone.
  EXPECT_TRUE(sync->RowExistedAt("cancel"));
  EXPECT_TRUE(sync->RowExistedAt("stop"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE id = ?", {account_}), 0);
  // SQL parameters cannot stand for table names, so the name is joined into the statement from
  // this fixed list while the id is bound.
  for (const char* t : {"emails", "attachments", "account_credentials", "folders"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE account_id = ?", {account_}), 0) << t;
  }
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_THAT(events_->Names(), ElementsAre("emails:new", "accounts:changed/deleted"));
  // One account is left: the adoption mark stays.
  EXPECT_EQ(db::GetAppSetting(db(), kLocalHubAdoptedSetting)->value, "1");

  ASSERT_OK(svc_.DeleteAccount(other, "other@example.com"));
  EXPECT_EQ(db::GetAppSetting(db(), kLocalHubAdoptedSetting)->value, "");
}

TEST_F(AccountServiceTest, DeletingACloudAccountTellsTheSyncServerSideOnceItsRowsAreGone) {
  int64_t local = AddAccount("local@example.com");
  Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_});
  std::vector<std::string> told;
  // The hook gets the address, not the id, because the row can no longer be looked up by then: the
  // expectation inside fails if it still exists when the hook runs.
  svc_.CloudAccountDeleted = [&](const std::string& address) {
    EXPECT_EQ(AccountRows(address), 0) << address;
    told.push_back(address);
  };
  ASSERT_OK(svc_.DeleteAccount(local, "DELETE"));
  EXPECT_TRUE(told.empty()) << "an account synced here only has nothing to withdraw";
  ASSERT_OK(svc_.DeleteAccount(account_, "DELETE"));
  EXPECT_THAT(told, ElementsAre("me@example.com"));
}

TEST_F(AccountServiceTest, EnableAndDisableToggleBothFlagsAndTheSession) {
  auto sync = std::make_shared<SyncLog>(db_);
  svc_.Sync = sync;
  ASSERT_OK(svc_.SetAccountEnabled(account_, false));
  auto a = db::GetAccount(db(), account_);
  EXPECT_FALSE(a->IsActive);
  EXPECT_FALSE(a->SyncEnabled);
  ASSERT_OK(svc_.SetAccountEnabled(account_, true));
  a = db::GetAccount(db(), account_);
  EXPECT_TRUE(a->IsActive);
  EXPECT_TRUE(a->SyncEnabled);
  // Disabling stops the session and enabling restarts it, and both then mark the views dirty. The
  // log would show an additional or swapped call.
  EXPECT_THAT(sync->Calls(), ElementsAre("stop", "dirty", "restart", "dirty"));
  EXPECT_THAT(events_->Names(), ElementsAre("emails:new", "accounts:changed/enabled-toggled", "emails:new",
                                            "accounts:changed/enabled-toggled"));
  // rfind with position 0 tests for a prefix: it gives 0 when the message starts with the text and
  // npos otherwise. The rest of the message belongs to the database layer and is left open.
  EXPECT_EQ(svc_.SetAccountEnabled(999, true).Message().rfind("load account: ", 0), 0u);
}

TEST_F(AccountServiceTest, ResyncWithoutSyncEngineDeletesNothing) {
  // Sync is left unset here. The refusal has to come before the mail is cleared, or the local copy
  // would be lost with nothing to download it again.
  Insert({.id = "keep"});
  EXPECT_EQ(svc_.ResyncAccount(account_).Message(), "re-sync unavailable: sync service not wired");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'keep'"), 1);
}

TEST_F(AccountServiceTest, ResyncClearsMailAndDownloadsAgainInTheBackground) {
  auto sync = std::make_shared<SyncLog>(db_);
  svc_.Sync = sync;
  Insert({.id = "old"});
  Exec("INSERT INTO account_credentials (account_id, auth_type) VALUES (?, 'password')", {account_});
  // Must come before ResyncAccount, because the background task can reach SeedHistory before that
  // call has returned.
  sync->seed_started.Add(1);
  ASSERT_OK(svc_.ResyncAccount(account_));
  // Clearing is finished when the call returns, with the download following in the background. The
  // credentials stay, since the account needs them to sign in again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {account_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_credentials WHERE account_id = ?", {account_}), 1);
  sync->seed_started.Wait();
  // The second "emails:new" follows the download.
  for (int i = 0; i < 200 && events_->Names().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 200 times 10 ms, about two seconds, for the third event, which is
  // emitted on the background task after the seed has returned.
  EXPECT_THAT(events_->Names(), ElementsAre("emails:new", "accounts:changed/resync", "emails:new"));
  auto calls = sync->Calls();
  // Compares the first three and the last two calls separately, so further calls between them do
  // not fail the test. "seed 30" shows that a resync asks for 30 days of history.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3), ElementsAre("cancel", "stop", "dirty"));
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()), ElementsAre("rediscover", "seed 30"));
}

TEST_F(AccountServiceTest, DeletingAnAccountCutsItsRunningResyncSeedShort) {
  auto sync = std::make_shared<SyncLog>(db_);
  sync->block_seed = true;
  svc_.Sync = sync;
  sync->seed_started.Add(1);
  ASSERT_OK(svc_.ResyncAccount(account_));
  // Waits until the seed is really running. Deleting earlier could cancel the resync before it got
  // that far, and the test would not cover a download in progress.
  sync->seed_started.Wait();
  ASSERT_OK(svc_.DeleteAccount(account_, "DELETE"));
  // No "emails:new" after the cancelled download, once its task is over:
  // resync's two events, then the delete's two.
  ASSERT_TRUE(AccountWorkEnded(account_));
  EXPECT_TRUE(sync->seed_saw_cancel);
  EXPECT_THAT(events_->Names(),
              ElementsAre("emails:new", "accounts:changed/resync", "emails:new", "accounts:changed/deleted"));
}

TEST_F(AccountServiceTest, ResyncThatCannotFindFoldersStopsBeforeTheSeed) {
  auto sync = std::make_shared<SyncLog>(db_);
  sync->rediscover_error = Error::New("no connection");
  svc_.Sync = sync;
  ASSERT_OK(svc_.ResyncAccount(account_));
  // The checks below are about things that must not happen, so they mean something only once the
  // background task is over. seed_started gets no Add here because the seed is never reached.
  ASSERT_TRUE(AccountWorkEnded(account_));
  EXPECT_EQ(sync->Calls().back(), "rediscover");
  EXPECT_THAT(events_->Names(), ElementsAre("emails:new", "accounts:changed/resync"));
}

// ---- Re-authorisation types and password reconnects without a server ------------------------------

TEST_F(AccountServiceTest, ReauthTypeFollowsCredentialThenMethodThenProvider) {
  // The rows show the precedence. An oauth2 credential wins over the method "password"; without a
  // credential the method decides, as with outlook over graph_api; without either, the provider
  // does. There gmail means oauth2, and outlook means oauth2 unless its transport is imap, which
  // means a password.
  struct Case {
    std::string provider, transport, cred, method, want;
  } cases[] = {
      {"imap", "", "oauth2", "password", "oauth2"},
      {"gmail", "", "app_password", "", "password"},
      {"gmail", "", "", "", "oauth2"},
      {"outlook", "imap", "", "", "password"},
      {"outlook", "", "", "", "oauth2"},
      {"outlook", "graph_api", "", "password", "password"},
      {"icloud", "", "", "", "password"},
  };
  int n = 0;
  for (const auto& c : cases) {
    int64_t id = AddAccount("r" + std::to_string(++n) + "@example.com");
    // NULLIF turns the empty string of a row into NULL, so an empty method in the table above
    // stands for an account with no method at all. In the same way, an empty credential type
    // inserts no credential row.
    Exec("UPDATE accounts SET provider = ?, sync_transport = ?, auth_method = NULLIF(?, '') WHERE id = ?",
         {c.provider, c.transport, c.method, id});
    if (!c.cred.empty()) Exec("INSERT INTO account_credentials (account_id, auth_type) VALUES (?, ?)", {id, c.cred});
    EXPECT_EQ(svc_.AccountReauthType(*db::GetAccount(db(), id)), c.want)
        << c.provider << "/" << c.transport << "/" << c.cred << "/" << c.method;
  }
}

TEST_F(AccountServiceTest, ReconnectRefusesOAuthAccountsAndBlankPasswords) {
  // Counts attempts to reach the IMAP server. It must still be 0 at the end, as must the SMTP log,
  // because these refusals are decided from the stored account and the typed password alone.
  int checks = 0;
  svc_.CheckPasswordLogin = [&](const Context&, const std::string&, uint16_t, const std::string&, const std::string&) {
    ++checks;
    return Error();
  };
  int64_t g = AddAccount("g@gmail.com"), o = AddAccount("o@outlook.com");
  Exec("UPDATE accounts SET provider = 'gmail' WHERE id = ?", {g});
  Exec("UPDATE accounts SET provider = 'outlook' WHERE id = ?", {o});
  EXPECT_EQ(svc_.ReconnectPasswordAccount(Context(), g, "pw").Message(),
            "account g@gmail.com signs in with Google; use Sign in again instead");
  EXPECT_EQ(svc_.ReconnectPasswordAccount(Context(), o, "pw").Message(),
            "account o@outlook.com signs in with Microsoft; use Sign in again instead");
  EXPECT_EQ(svc_.ReconnectPasswordAccount(Context(), account_, " \t ").Message(), "password required");
  // Tested with Is instead of by text, so the error for an unknown account must keep the
  // database's no-rows error recognisable.
  EXPECT_TRUE(Is(svc_.ReconnectPasswordAccount(Context(), 999, "pw"), db::kErrNoRows));
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(SendChecks().empty());
}

TEST_F(AccountServiceTest, ANewPasswordMustPassBothServersBeforeItIsStored) {
  // The credential row starts without a password, so a value in that column shows that the
  // reconnect stored one.
  Exec("INSERT INTO account_credentials (account_id, auth_type) VALUES (?, 'password')", {account_});
  Exec("UPDATE accounts SET smtp_host = 'smtp.example.com', smtp_port = 465 WHERE id = ?", {account_});
  Error imap_result;
  svc_.CheckPasswordLogin = [&](const Context&, const std::string&, uint16_t, const std::string&,
                                const std::string&) { return imap_result; };
  // The accepting row comes last, because its password stays in the table and would make the
  // refusing rows look as if they had stored theirs.
  struct Case {
    const char* name;
    Error imap, smtp;
    bool stored;
  } cases[] = {
      {"IMAP refuses", Error::New("failed to login: imap: NO wrong"), Error(), false},
      {"SMTP refuses", Error(), Error::New("smtp auth: 535 5.7.8 Authentication credentials invalid"), false},
      {"both take it", Error(), Error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imap_result = c.imap;
    send_check_result_ = c.smtp;
    send_checks_.clear();
    Error err = svc_.ReconnectPasswordAccount(Context(), account_, " new ");
    // An Error is true when it holds a failure. The IMAP message is expected first, then the SMTP
    // one, and with both empty the expected message is empty too.
    EXPECT_EQ(err.Message(), c.imap ? c.imap.Message() : c.smtp.Message());
    auto cred = db::GetAccountCredential(db(), account_);
    ASSERT_OK(cred);
    EXPECT_EQ(cred->PasswordEncrypted.has_value(), c.stored);
    // The SMTP server is checked with the account's stored host and port 465. When IMAP refuses,
    // this test makes no claim about whether SMTP was asked.
    if (!c.imap) { EXPECT_THAT(SendChecks(), ElementsAre(HasSubstr("smtp.example.com:465 "))); }
  }
  // The password was typed with blanks around it and is stored without them.
  EXPECT_EQ(*encryption::Decrypt(*db::GetAccountCredential(db(), account_)->PasswordEncrypted), "new");
}

// ---- Signatures and default sender ------------------------------------------------------------------

TEST(SignatureTextTest, Normalisation) {
  // With the two characters appended the text has 3998 + 4 = 4002 bytes. The limit of 4000 has
  // room for the first two-byte character, 3998 + 2, and drops the second, so the result is still
  // valid UTF-8.
  std::string long_text(3998, 'a');
  long_text += "\xC3\xA9\xC3\xA9";  // two 2-byte characters across the 4000-byte cut
  // The first three rows are one signature with LF, CRLF and CR line ends, and all must give the
  // same text. A leading delimiter line is dropped together with the blank lines around it, while
  // two dashes in the middle of a text stay.
  struct Case {
    std::string in, want_text, want_html;
  } cases[] = {
      {"\n\n-- \nAnn\n\n\n", "Ann", "Ann"},
      {"\r\n\r\n-- \r\nAnn\r\n\r\n", "Ann", "Ann"},
      {"\r\r-- \rAnn\r\r", "Ann", "Ann"},
      {"<b> & Co  \nline 2\t\n", "<b> & Co\nline 2", "&lt;b&gt; &amp; Co<br>line 2"},
      {"\"it's\"", "\"it's\"", "&#34;it&#39;s&#34;"},
      {"Ann\n--\nnot a delimiter here", "Ann\n--\nnot a delimiter here", "Ann<br>--<br>not a delimiter here"},
      {"  \n \t\n", "", ""},
      {long_text, long_text.substr(0, 3998) + "\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    std::string text = NormalizeSignatureText(c.in);
    EXPECT_EQ(text, c.want_text) << c.in.substr(0, 40);
    // An empty want_html beside a non-empty want_text means that the HTML is not compared, which
    // applies to the long text. The row of blanks has both empty and is still checked, so empty
    // text must give empty HTML.
    if (!c.want_html.empty() || c.want_text.empty()) {
      EXPECT_EQ(SignatureHTMLFromText(text), c.want_html);
    }
  }
}

TEST_F(AccountServiceTest, SignaturesArePublishedOnEverySetAndReadBackAsStored) {
  auto queue = std::make_shared<RecordingQueue>();
  svc_.Metasync = queue;
  EnableCrossDevice(account_);
  // No signature is stored yet, so this shows the defaults: empty text, switched on for new mail
  // and for replies.
  auto def = svc_.GetAccountSignature(account_);
  ASSERT_OK(def);
  EXPECT_TRUE(def->OnNew && def->OnReply && def->Text.empty());

  auto s = svc_.SetAccountSignature(account_, "-- \nAnn <ann@x>\n", true, false);
  ASSERT_OK(s);
  EXPECT_EQ(s->Text, "Ann <ann@x>");
  EXPECT_EQ(s->HTML, "Ann &lt;ann@x&gt;");
  EXPECT_FALSE(s->OnReply);
  EXPECT_FALSE(s->UpdatedAt.empty());
  // Sets what is already stored. It is published again all the same, hence two equal records
  // below, in contrast to the default sender, where an unchanged value is not published.
  ASSERT_OK(svc_.SetAccountSignature(account_, "Ann <ann@x>", true, false));
  // The payload carries the plain text without the HTML, with the angle brackets unescaped.
  Record want{"account_signature", "me@example.com", R"({"text":"Ann <ann@x>","on_new":true,"on_reply":false})", false};
  EXPECT_THAT(queue->records, ElementsAre(want, want));

  auto missing = svc_.SetAccountSignature(999, "x", true, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "account 999 not found");
  // The refused call for the unknown account left no signature behind.
  EXPECT_EQ(svc_.ListAccountSignatures()->size(), 1u);
}

TEST_F(AccountServiceTest, DefaultSenderMovesArePublishedAsDeletionThenLiveRecord) {
  auto queue = std::make_shared<RecordingQueue>();
  svc_.Metasync = queue;
  int64_t b = AddAccount("b@example.com");
  EnableCrossDevice(account_);
  EnableCrossDevice(b);
  int64_t other_group = db::CreateAccountGroup(db(), {"Other", std::nullopt, std::nullopt, 9})->ID;
  // Belongs to the other group, so it can be refused as the default sender of this one.
  int64_t stranger = AddAccount("s@example.com", other_group);

  // With no default stored, the first active account stands in. That fallback is not a stored
  // default, so the first real choice below publishes no deletion for it.
  EXPECT_EQ(*svc_.GetDefaultFromAccount(group_), account_);  // first active account
  ASSERT_OK(svc_.SetDefaultFromAccount(group_, b));
  ASSERT_OK(svc_.SetDefaultFromAccount(group_, b));  // unchanged: nothing published
  ASSERT_OK(svc_.SetDefaultFromAccount(group_, account_));
  ASSERT_OK(svc_.SetDefaultFromAccount(group_, 0));
  EXPECT_EQ(svc_.SetDefaultFromAccount(group_, stranger).Message(), "that account is not in this group");
  EXPECT_EQ(svc_.SetDefaultFromAccount(group_, 999).Message(), "account 999 not found");
  // Traced call by call: choosing b gives a live record, choosing it again gives nothing,
  // switching to account_ gives a deletion of b and then a live record, and 0 clears the default
  // with one more deletion. The two refused calls add nothing, which leaves four records.
  EXPECT_THAT(queue->records, ElementsAre(Record{"account_default_from", "b@example.com", "{}", false},
                                          Record{"account_default_from", "b@example.com", "{}", true},
                                          Record{"account_default_from", "me@example.com", "{}", false},
                                          Record{"account_default_from", "me@example.com", "{}", true}));
}

TEST_F(AccountServiceTest, RecordsFromOtherDevicesApplyInEitherOrder) {
  int64_t b = AddAccount("b@example.com");
  // A moved default arrives as "A deleted" and "B live", in either order.
  for (bool deletion_first : {true, false}) {
    // Puts the old default back for the second round, which would otherwise start with b already
    // chosen.
    ASSERT_OK(db::SetGroupDefaultFrom(db(), group_, account_));
    auto del = [&] { return svc_.ApplySyncedDefaultFrom(" ME@example.com ", false); };
    auto live = [&] { return svc_.ApplySyncedDefaultFrom("b@example.com", true); };
    if (deletion_first) {
      ASSERT_OK(del());
      ASSERT_OK(live());
    } else {
      ASSERT_OK(live());
      ASSERT_OK(del());
    }
    // With the live record first, b is already the default when the deletion for the old account
    // arrives. The deletion may therefore clear the default only if it still points to the account
    // it names.
    EXPECT_EQ(*db::GroupDefaultFrom(db(), group_), b) << deletion_first;
  }

  auto unknown =
      svc_.ApplySyncedSignature("nobody@example.com", R"({"text":"x","on_new":true,"on_reply":true})", false);
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->resolved);  // kept for when the account arrives
  // A key with a bar and, below, a payload that is not JSON both count as resolved without a
  // change: waiting for an account would not make them usable, unlike the record for an unknown
  // address above.
  auto barred = svc_.ApplySyncedSignature("me@example.com|x", "{}", false);
  EXPECT_TRUE(barred->resolved);
  EXPECT_FALSE(barred->changed);
  auto junk = svc_.ApplySyncedSignature("me@example.com", "{not json", false);
  EXPECT_TRUE(junk->resolved);
  EXPECT_FALSE(junk->changed);

  // Drops earlier events, so the count at the end covers the remaining steps alone.
  events_->events.clear();
  auto applied =
      svc_.ApplySyncedSignature("me@example.com", R"({"text":"-- \nAnn","on_new":false,"on_reply":true})", false);
  ASSERT_OK(applied);
  EXPECT_TRUE(applied->changed);
  auto sig = svc_.GetAccountSignature(account_);
  EXPECT_EQ(sig->Text, "Ann");
  EXPECT_FALSE(sig->OnNew);
  // The stored text had lost its delimiter line, so this record equals what is stored. It reports
  // no change and emits no event, which is why the three calls produce two events.
  auto again = svc_.ApplySyncedSignature("me@example.com", R"({"text":"Ann","on_new":false,"on_reply":true})", false);
  EXPECT_FALSE(again->changed);
  // A deletion goes by its flag, so the empty payload is not treated as broken JSON.
  auto gone = svc_.ApplySyncedSignature("me@example.com", "", true);
  EXPECT_TRUE(gone->changed);
  ASSERT_EQ(events_->events.size(), 2u);
  EXPECT_EQ(events_->events[0].name, "compose:settings-changed");
  EXPECT_EQ(events_->events[0].payload, (Json{{"accountId", account_}}));
}

TEST_F(AccountServiceTest, ComposeSettingsAreRepublishedOncePerInstallation) {
  auto queue = std::make_shared<RecordingQueue>();
  svc_.Metasync = queue;
  // The hook reads this variable by reference, so changing it later switches cross-device sync on
  // for the service without setting the hook again.
  bool on = false;
  svc_.CrossDeviceSyncEnabled = [&] { return on; };
  EnableCrossDevice(account_);
  // Written through the database layer, past the service, so that storing it publishes nothing and
  // the queue holds only what the resend adds.
  ASSERT_OK(db::UpsertAccountSignature(db(), {account_, "Ann", "Ann", true, true, ""}));
  // A default whose account has since moved to another group is stale.
  int64_t stale = AddAccount("stale@example.com");
  EnableCrossDevice(stale);
  ASSERT_OK(db::SetGroupDefaultFrom(db(), group_, stale));
  int64_t other_group = db::CreateAccountGroup(db(), {"Other", std::nullopt, std::nullopt, 9})->ID;
  ASSERT_OK(db::UpdateAccountGroup(db(), stale, other_group));

  EXPECT_FALSE(*svc_.ResendComposeSettingsOnce());  // cross-device sync off
  on = true;
  // The earlier call with sync off must not have used up the one resend. This call does, and the
  // next returns false.
  EXPECT_TRUE(*svc_.ResendComposeSettingsOnce());
  EXPECT_FALSE(*svc_.ResendComposeSettingsOnce());
  // The signature is the only record: the stale default is left out, since its account is no
  // longer in the group that names it.
  EXPECT_THAT(queue->records, ElementsAre(Record{"account_signature", "me@example.com",
                                                 R"({"text":"Ann","on_new":true,"on_reply":true})", false}));
  // The resend is remembered as a non-empty app setting in the database, not in the service
  // object.
  EXPECT_FALSE(db::GetAppSetting(db(), kComposeResendSetting)->value.empty());
}

}  // namespace
}  // namespace kestiva::services::accounts
