/*
 * Runs the account, group and credential functions against the database that the StoreTest fixture
 * supplies, and mostly checks a change by reading the record back. Group and Acct create the rows
 * the tests start from; raw SQL sets columns that accounts.h has no setter for, such as
 * cloud_mode. Mind the two opposite checks: an Error is true when something failed, so
 * ASSERT_FALSE around an update means it worked, while a Result is true on success, so ASSERT_TRUE
 * around db().Exec means the same.
 */
#include "core/db/accounts/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/internal.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both helpers return the new id, or 0 after recording a failure. They use EXPECT because gtest's
// ASSERT macros return without a value and so do not fit a function that returns one.
class AccountsTest : public StoreTest {
 protected:
  // Group names are unique, so a test that needs two groups must give them different names.
  int64_t Group(const std::string& name, int64_t sort = 0) {
    auto g = CreateAccountGroup(db(), {name, "#4F46E5", std::nullopt, sort});
    EXPECT_OK(g);
    return g ? g->ID : 0;
  }
  // Leaves the SMTP fields, auth method and setup step unset, so they are stored as NULL. The
  // tests for filling SMTP gaps and for shown accounts start from that state.
  int64_t Acct(int64_t group, const std::string& email, bool setup_completed = true) {
    NewAccount a;
    a.GroupID = group;
    a.Email = email;
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    a.SetupCompleted = setup_completed;
    auto acct = CreateAccount(db(), a);
    EXPECT_OK(acct);
    return acct ? acct->ID : 0;
  }
};

TEST_F(AccountsTest, CreateAccountDefaultsAndUniqueAddress) {
  int64_t g = Group("Personal");
  NewAccount a;
  a.GroupID = g;
  a.Email = "ann@example.com";
  a.Provider = "gmail";
  a.IMAPHost = "imap.gmail.com";
  a.IMAPPort = 993;
  a.SetupStep = "credentials";
  auto acct = CreateAccount(db(), a);
  ASSERT_OK(acct);
  EXPECT_EQ(acct->Email, "ann@example.com");
  // NewAccount has no field for these two flags, so their values show that the returned account
  // was read back from the database with its defaults.
  EXPECT_TRUE(acct->IsActive);
  EXPECT_FALSE(acct->SyncEnabled);
  EXPECT_FALSE(acct->SetupCompleted);
  EXPECT_EQ(acct->SetupStep, "credentials");
  EXPECT_EQ(acct->SMTPHost, std::nullopt);
  EXPECT_EQ(acct->SyncTransport, "");
  EXPECT_EQ(acct->DisplayName, std::nullopt);
  EXPECT_GT(acct->CreatedAt.time_since_epoch().count(), 0);

  // The same record again must break the unique key on the address, and the count below shows that
  // nothing was left behind.
  auto dup = CreateAccount(db(), a);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 1);

  // Another case is another address for the unique key and the exact lookup.
  a.Email = "ANN@example.com";
  EXPECT_TRUE(CreateAccount(db(), a));
  EXPECT_EQ(GetAccountByEmail(db(), "ann@example.com")->ID, acct->ID);
  EXPECT_TRUE(Is(GetAccountByEmail(db(), "nobody@example.com").error(), kErrNoRows));
  EXPECT_TRUE(Is(GetAccount(db(), 999).error(), kErrNoRows));
  EXPECT_TRUE(Is(GetAccountGroup(db(), 999).error(), kErrNoRows));
}

// Seeds the settings before any account exists, under the id the first account will get, and then
// checks which of them creating that account removes.
TEST_F(AccountsTest, NewAccountStartsWithoutStaleScopedSettings) {
  // Settings left behind under id 1 by an earlier account.
  struct Case {
    const char* key;
    // The keys that survive each miss one part of the delete rule: agentout is excluded by name,
    // the ones ending in 11 are a different id, and other.setting.1 is neither a listed key nor a
    // cloudpull one.
    bool survives;
  } cases[] = {
      {"gmail.history_id.1", false},    {"history.last_pass.1", false},
      {"hub.first_pass.1", false},      {"cloudpull.cursor.1", false},
      {"cloudpull.agentout.run.1", true}, {"cloudpull.cursor.11", true},
      {"gmail.history_id.11", true},    {"other.setting.1", true},
  };
  for (const auto& c : cases) ASSERT_FALSE(SetAppSetting(db(), c.key, "stale", false));
  int64_t id = Acct(Group("G"), "a@x");
  // Without this the test could pass for the wrong reason or fail confusingly, as the seeded keys
  // only concern an account with id 1.
  ASSERT_EQ(id, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(Count("SELECT count(*) FROM app_settings WHERE key = ?", {c.key}), c.survives ? 1 : 0) << c.key;
  }
  // The order counts as well as the content, because the delete statement's arguments are taken
  // from this list by index.
  EXPECT_THAT(accountScopedSettingKeys(7),
              ElementsAre("hub.first_pass.7", "gmail.history_id.7", "history.last_pass.7"));
}

TEST_F(AccountsTest, LookupsAndUpdates) {
  int64_t g = Group("G");
  int64_t id = Acct(g, "ann@example.com");

  // Blanks around the address and a different case must still find the account.
  auto found = AccountIDByEmail(db(), "  ANN@Example.COM ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value_or(0), id);
  // No match is a successful answer holding nullopt, unlike the lookups that report kErrNoRows.
  EXPECT_EQ(AccountIDByEmail(db(), "bob@example.com").value(), std::nullopt);

  ASSERT_FALSE(UpdateAccountDisplayName(db(), id, "  Ann Lee "));
  EXPECT_EQ(GetAccount(db(), id)->DisplayName, "Ann Lee");
  // A name is stored just before, so the empty result can only come from this call.
  ASSERT_FALSE(UpdateAccountDisplayName(db(), id, "   "));
  EXPECT_EQ(GetAccount(db(), id)->DisplayName, std::nullopt);

  // Puts a different step in place first, so that the check for "completed" proves the step was
  // overwritten.
  ASSERT_FALSE(UpdateAccountSetupStep(db(), id, "folders"));
  ASSERT_FALSE(MarkAccountSetupCompleted(db(), id));
  auto a = GetAccount(db(), id).value();
  EXPECT_TRUE(a.SetupCompleted);
  EXPECT_EQ(a.SetupStep, "completed");

  ASSERT_FALSE(SetAccountActive(db(), id, true));
  a = GetAccount(db(), id).value();
  // Switching on must set both flags. The account starts out active but not syncing, so
  // sync_enabled is the one that changes here.
  EXPECT_TRUE(a.IsActive && a.SyncEnabled);
  ASSERT_FALSE(SetAccountActive(db(), id, false));
  a = GetAccount(db(), id).value();
  // False only when both flags are off; a switch that cleared just one would be caught.
  EXPECT_FALSE(a.IsActive || a.SyncEnabled);

  ASSERT_FALSE(SetAccountSyncTransport(db(), id, "gmail_api"));
  EXPECT_EQ(AccountSyncTransport(db(), id).value(), "gmail_api");
  EXPECT_TRUE(Is(AccountSyncTransport(db(), 999).error(), kErrNoRows));

  int64_t g2 = Group("Work");
  ASSERT_FALSE(UpdateAccountGroup(db(), id, g2));
  EXPECT_EQ(GetAccount(db(), id)->GroupID, g2);
}

// The steps run in order on one account, each starting from what the one before left. Two blank
// hosts change nothing, " smtp.x " with port 0 becomes "smtp.x" with 587, and the last step finds
// a host already set, so neither smtp.other nor 465 is stored.
TEST_F(AccountsTest, FillAccountSMTPOnlyFillsGaps) {
  int64_t id = Acct(Group("G"), "a@x");
  struct Step {
    std::string host;
    int64_t port;
    bool want_changed;
    std::optional<std::string> want_host;
    std::optional<int64_t> want_port;
  } steps[] = {
      {"", 465, false, std::nullopt, std::nullopt},
      {"   ", 465, false, std::nullopt, std::nullopt},
      {" smtp.x ", 0, true, "smtp.x", 587},
      {"smtp.other", 465, false, "smtp.x", 587},
  };
  for (const auto& s : steps) {
    auto changed = FillAccountSMTP(db(), id, s.host, s.port);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, s.want_changed) << s.host;
    auto a = GetAccount(db(), id).value();
    EXPECT_EQ(a.SMTPHost, s.want_host);
    EXPECT_EQ(a.SMTPPort, s.want_port);
  }
  // An empty host counts as missing.
  int64_t other = Acct(Group("H"), "b@x");
  // Acct stores NULL, so the empty text has to be written directly to reach the other half of the
  // condition.
  ASSERT_TRUE(db().Exec("UPDATE accounts SET smtp_host = '' WHERE id = ?", {other}));
  EXPECT_TRUE(FillAccountSMTP(db(), other, "smtp.b", 25).value());
  // A port other than 0 is kept as given.
  EXPECT_EQ(GetAccount(db(), other)->SMTPPort, 25);
}

// Sets up four accounts that differ in one or two flags, so that each list has something to leave
// out. The groups are created in the reverse of their sort order.
TEST_F(AccountsTest, ListsFilterAndOrder) {
  int64_t g1 = Group("B", 2), g2 = Group("A", 1);
  int64_t a = Acct(g1, "a@x");
  int64_t b = Acct(g1, "b@x", false);
  int64_t c = Acct(g2, "c@x");
  int64_t d = Acct(g1, "d@x");
  ASSERT_FALSE(SetAccountActive(db(), a, true));   // syncing
  ASSERT_FALSE(SetAccountActive(db(), d, false));  // inactive
  // Now a is syncing, b has unfinished setup, c is active in cloud mode without syncing, and d is
  // in cloud mode but inactive. That makes a and c syncable, each through a different half of the
  // condition, and keeps d out.
  ASSERT_TRUE(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id IN (?, ?)", {c, d}));

  // Sorts the ids before they are compared, so these checks prove which accounts are listed but
  // not in what order. Two of the lists promise no id order.
  auto ids = [](const Result<std::vector<Account>>& list) {
    std::vector<int64_t> out;
    EXPECT_OK(list);
    if (list) {
      for (const auto& x : *list) out.push_back(x.ID);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(ListAccounts(db())), (std::vector<int64_t>{a, b, c, d}));
  EXPECT_EQ(ids(ListIncompleteSetupAccounts(db())), (std::vector<int64_t>{b}));
  EXPECT_EQ(ids(ListSyncEnabledAccounts(db())), (std::vector<int64_t>{a}));
  EXPECT_EQ(ids(ListSyncableAccounts(db())), (std::vector<int64_t>{a, c}));
  EXPECT_EQ(ids(ListAccountsInGroup(db(), g1)), (std::vector<int64_t>{a, b, d}));
  // Compared unsorted on purpose of the contract: this function returns ids in ascending order.
  EXPECT_THAT(ListActiveAccountIDsByGroup(db(), g1).value(), ElementsAre(a, b));
  // This one has no ORDER BY, hence the sort before comparing.
  auto all = ListAccountIDsByGroup(db(), g1).value();
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAre(a, b, d));
  EXPECT_TRUE(ListActiveAccountIDsByGroup(db(), 999).value().empty());

  auto groups = ListAccountGroups(db()).value();
  ASSERT_EQ(groups.size(), 2u);
  // A was created after B but has sort order 1 against 2, so it comes first.
  EXPECT_EQ(groups[0].Name, "A");
  EXPECT_EQ(groups[0].Color, "#4F46E5");
  EXPECT_EQ(groups[0].Icon, std::nullopt);
  // A false Result is a failed insert: the name A is already taken.
  EXPECT_FALSE(CreateAccountGroup(db(), {"A", std::nullopt, std::nullopt, 0}));
}

// A group shows the mail of its active accounts, and of one it had only
// from the sync server after another device removed it there; not of one
// the user switched off, nor of another group's.
TEST_F(AccountsTest, AGroupShowsTheMailOfActiveAccountsAndOfOnesRemovedElsewhere) {
  int64_t g = Group("G"), other = Group("O");
  struct Case {
    const char* email;
    const char* auth;
    int cloud_mode, active;
    bool shown;
  };
  // The last two rows differ only in cloud_mode, which alone decides whether an inactive account
  // with the "cloud" method is shown. The second row shows that an ordinary account disappears
  // once it is off.
  const Case cases[] = {
      {"on@x", "password", 0, 1, true},
      {"off@x", "password", 0, 0, false},
      {"mirrored@x", kHubMadeAuthMethod, 1, 1, true},
      {"mirrored-off@x", kHubMadeAuthMethod, 1, 0, false},
      {"removed@x", kHubMadeAuthMethod, 0, 0, true},
  };
  std::vector<int64_t> want;
  for (const Case& c : cases) {
    int64_t id = Acct(g, c.email);
    ASSERT_TRUE(db().Exec("UPDATE accounts SET auth_method = ?, cloud_mode = ?, is_active = ? WHERE id = ?",
                          {std::string(c.auth), c.cloud_mode, c.active, id}));
    // Accounts are created in id order, so this list also checks the order of the result.
    if (c.shown) want.push_back(id);
  }
  // This group has no active account at all, so it shows that one removed elsewhere is enough, and
  // that neither group lists the other's.
  int64_t elsewhere = Acct(other, "removed@y");
  ASSERT_TRUE(db().Exec("UPDATE accounts SET auth_method = ?, is_active = 0 WHERE id = ?",
                        {std::string(kHubMadeAuthMethod), elsewhere}));
  EXPECT_EQ(ListShownAccountIDsByGroup(db(), g).value(), want);
  EXPECT_THAT(ListShownAccountIDsByGroup(db(), other).value(), ElementsAre(elsewhere));
  EXPECT_TRUE(ListShownAccountIDsByGroup(db(), 999).value().empty());
}

// Takes one credential row through password, OAuth and back to a password; each block depends on
// what the earlier ones stored.
TEST_F(AccountsTest, CredentialsSwitchKindAndKeepTheOtherHalf) {
  int64_t id = Acct(Group("G"), "a@x");
  EXPECT_EQ(GetAccountAuthType(db(), id).value(), "");
  EXPECT_FALSE(AccountHasCredential(db(), id).value());
  EXPECT_TRUE(Is(GetAccountCredential(db(), id).error(), kErrNoRows));

  ASSERT_FALSE(CreateAccountCredential(db(), id, "password", "sealed-pw", std::nullopt, std::nullopt));
  // Only one credential row may exist for an account, so a plain second insert fails instead of
  // replacing the first.
  Error second = CreateAccountCredential(db(), id, "password", "sealed-pw2", std::nullopt, std::nullopt);
  EXPECT_THAT(second.Message(), HasSubstr("UNIQUE"));
  EXPECT_TRUE(AccountHasCredential(db(), id).value());

  TimePoint expiry = ParseTime("2030-01-02T03:04:05Z").value();
  ASSERT_FALSE(UpsertOAuthCredential(db(), id, "sealed-at", "sealed-rt", expiry, "google", "mail"));
  auto c = GetAccountCredential(db(), id).value();
  EXPECT_EQ(c.AuthType, "oauth2");
  // Still the value from the first insert, although the kind is now "oauth2".
  EXPECT_EQ(c.PasswordEncrypted, "sealed-pw");
  EXPECT_EQ(c.AccessTokenEncrypted, "sealed-at");
  EXPECT_EQ(c.RefreshTokenEncrypted, "sealed-rt");
  EXPECT_EQ(c.TokenExpiry, expiry);
  EXPECT_EQ(c.OAuthProvider, "google");
  EXPECT_EQ(c.OAuthScope, "mail");

  // No new refresh token: the stored one stays.
  ASSERT_FALSE(UpsertOAuthCredential(db(), id, "sealed-at2", std::nullopt, expiry, "google", "mail"));
  EXPECT_EQ(GetAccountCredential(db(), id)->RefreshTokenEncrypted, "sealed-rt");

  // Moves the expiry by an hour so that a token update that forgot the expiry would be noticed.
  ASSERT_FALSE(UpdateOAuthAccessToken(db(), id, "sealed-at3", expiry + std::chrono::hours(1)));
  c = GetAccountCredential(db(), id).value();
  EXPECT_EQ(c.AccessTokenEncrypted, "sealed-at3");
  EXPECT_EQ(c.TokenExpiry, expiry + std::chrono::hours(1));

  ASSERT_FALSE(UpsertPasswordCredential(db(), id, "sealed-pw-new", "app_password"));
  c = GetAccountCredential(db(), id).value();
  EXPECT_EQ(c.AuthType, "app_password");
  EXPECT_EQ(c.PasswordEncrypted, "sealed-pw-new");
  // The OAuth tokens outlive the switch back to a password; only auth_type and the password
  // changed.
  EXPECT_EQ(c.AccessTokenEncrypted, "sealed-at3");
  EXPECT_EQ(c.RefreshTokenEncrypted, "sealed-rt");
  EXPECT_EQ(GetAccountAuthType(db(), id).value(), "app_password");

  // Updating the token of an account without a credential changes nothing.
  int64_t other = Acct(Group("H"), "b@x");
  ASSERT_FALSE(UpdateOAuthAccessToken(db(), other, "x", expiry));
  // The call above reports success but must not create a row.
  EXPECT_FALSE(AccountHasCredential(db(), other).value());
}

TEST_F(AccountsTest, PasswordCredentialLeavesTheTokenFieldsEmpty) {
  NewAccount a;  // as the set-up page sends it: no SMTP settings yet
  a.GroupID = Group("G");
  a.Email = "ann@example.com";
  a.Provider = "imap";
  a.IMAPHost = "imap.example.com";
  a.IMAPPort = 993;
  a.SetupStep = "credentials";
  auto created = CreateAccount(db(), a);
  ASSERT_OK(created);
  // Fields that were not given come back as nullopt, not as an empty text.
  EXPECT_EQ(created->SMTPHost, std::nullopt);
  EXPECT_EQ(created->SetupStep, "credentials");

  ASSERT_FALSE(CreateAccountCredential(db(), created->ID, "password", "sealed-pw", std::nullopt, std::nullopt));
  auto c = GetAccountCredential(db(), created->ID).value();
  EXPECT_EQ(c.PasswordEncrypted, "sealed-pw");
  // The half that was never supplied stays NULL, so a reader can tell that no token was ever
  // stored.
  EXPECT_EQ(c.AccessTokenEncrypted, std::nullopt);
  EXPECT_EQ(c.TokenExpiry, std::nullopt);
}

}  // namespace
}  // namespace kestiva::db
